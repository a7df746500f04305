#pragma once
// Runs the zol-miner binary as a child process with its standard output and
// standard error going to files, so tests can wait for lines and stop it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zol::test {

class MinerProcess {
  public:
    MinerProcess(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env) {
        dir_ =
            std::filesystem::temp_directory_path() / ("zol-solo-" + std::to_string(::getpid()) +
                                                      "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        const std::string out = (dir_ / "stdout").string();
        const std::string err = (dir_ / "stderr").string();

        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = name == "CLICOLOR_FORCE" || name == "ZOL_LOG";
            for (const auto& [k, v] : env)
                replaced = replaced || k == name;
            if (!replaced)
                envs.push_back(entry);
        }
        for (const auto& [k, v] : env)
            envs.push_back(k + "=" + v);
        envs.push_back("NO_COLOR=1");

        std::vector<std::string> argv{ZOL_BIN_DIR "/zol-miner"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argv_c, env_c;
        for (auto& a : argv)
            argv_c.push_back(a.data());
        argv_c.push_back(nullptr);
        for (auto& e : envs)
            env_c.push_back(e.data());
        env_c.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (::posix_spawn(&pid_, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data()) != 0) {
            pid_ = -1;
            status_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    ~MinerProcess() {
        if (!status_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int s = 0;
            ::waitpid(pid_, &s, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string out() const { return read(dir_ / "stdout"); }
    std::string err() const { return read(dir_ / "stderr"); }

    // Waits until standard error holds `text` (or the process has ended).
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (err().find(text) != std::string::npos)
                return true;
            if (poll_exit())
                return err().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void interrupt() const { ::kill(pid_, SIGINT); }

    // The exit status, or none if the process was killed by a signal or did
    // not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!poll_exit() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!status_ || !WIFEXITED(*status_))
            return std::nullopt;
        return WEXITSTATUS(*status_);
    }

  private:
    bool poll_exit() {
        if (status_)
            return true;
        int s = 0;
        if (::waitpid(pid_, &s, WNOHANG) == pid_)
            status_ = s;
        return status_.has_value();
    }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace zol::test
