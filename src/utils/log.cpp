/*
 * Writes log records that pass their logger's level to standard error and, while one is open, to a
 * log file, one time-stamped line each. A single Loggers object, built on first use, keeps two
 * loggers per target over the same two sinks: the ordinary one follows the verbosity, the notable
 * one stays at the normal level. setup_logging reads ZOL_LOG into a filter, which level_for
 * combines with the verbosity whenever levels are applied. Call set_verbosity after setup_logging,
 * which puts the verbosity back to normal. Escape sequences are removed in the sinks, since the
 * two outputs differ in what they accept.
 */
#include "utils/log.hpp"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "utils/color.hpp"
#include "utils/quote.hpp"
#include "utils/trim.hpp"

namespace zol::log {
namespace detail {
namespace {

// Ignores case but knows no other spellings: "WARN" is a level, while "warning" gives nullopt,
// which parse_filter takes for a target name when it stands alone.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower;
    for (char ch : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "error")
        return spdlog::level::err;
    if (lower == "warn")
        return spdlog::level::warn;
    if (lower == "info")
        return spdlog::level::info;
    if (lower == "debug")
        return spdlog::level::debug;
    if (lower == "trace")
        return spdlog::level::trace;
    if (lower == "off")
        return spdlog::level::off;
    return std::nullopt;
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARN";
        // Critical records have no name of their own and print as ERROR too.
        default:
            return "ERROR";
    }
}

}  // namespace

// The result is all or nothing: the first bad directive discards those already read. For example,
// "zol_miner::pool=debug,zol_miner::pow" gives pool at debug and pow at trace.
Result<Filter> parse_filter(std::string_view filter_text) {
    Filter filter;
    std::size_t pos = 0;
    // The bound includes the size so that empty text and a trailing comma yield one last empty
    // directive, which is skipped. The loop ends once pos is one past the size.
    while (pos <= filter_text.size()) {
        std::size_t comma = filter_text.find(',', pos);
        if (comma == std::string_view::npos)
            comma = filter_text.size();
        const std::string_view directive = trim_ascii(filter_text.substr(pos, comma - pos));
        pos = comma + 1;
        if (directive.empty())
            continue;

        const std::size_t eq = directive.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(directive)) {
                filter.push_back({"", *level});
            } else {
                filter.push_back({std::string(directive), spdlog::level::trace});
            }
            continue;
        }
        const std::string_view target = trim_ascii(directive.substr(0, eq));
        const std::string_view value = trim_ascii(directive.substr(eq + 1));
        // Refuses "a=b=c" and "=debug". An empty value, as in "a=", passes here and fails below as
        // an unknown level.
        if (value.find('=') != std::string_view::npos || target.empty()) {
            return make_error("malformed directive " + quote_escaped(directive));
        }
        const auto level = parse_level(value);
        if (!level)
            return make_error("unknown level " + quote_escaped(value));
        filter.push_back({std::string(target), *level});
    }
    return filter;
}

namespace {

// Target names of earlier versions, still accepted in ZOL_LOG: a directive
// for one applies to the target that took its lines over, unless a
// directive names that target itself.
struct LegacyName {
    std::string_view old_name;
    std::string_view new_name;
};
constexpr LegacyName kLegacyNames[] = {
    {"zol_miner::stratum", "zol_miner::pool"},
    {"zol_miner::randomx", "zol_miner::pow"},
    {"zol_miner::mining", "zol_miner::solo"},  // solo mode logged as mining
};

}  // namespace

// The longest matching name wins, whatever the order of the directives. With
// "zol_miner=warn,zol_miner::pool=debug", zol_miner::pool matches both names and takes debug (15
// characters against 9), while zol_miner::pow takes warn.
spdlog::level::level_enum level_for(const Filter& filter, std::string_view target,
                                    Verbosity verbosity) {
    const FilterDirective* best = nullptr;
    std::size_t best_length = 0;
    bool best_by_name = false;  // matched by the name it gives, not a legacy one
    const auto consider = [&](const FilterDirective& directive, std::string_view name,
                              bool by_name) {
        // This is a plain text prefix, not a match on whole "::" parts, so "zol_miner::po" covers
        // both pool and pow.
        if (!target.starts_with(name))
            return;
        // On equal length the later directive wins, except that a legacy match never displaces a
        // match by name. So "zol_miner::pool=warn,zol_miner::stratum=debug" leaves pool at warn in
        // either order.
        const bool better = best == nullptr || name.size() > best_length ||
                            (name.size() == best_length && (by_name || !best_by_name));
        if (better) {
            best = &directive;
            best_length = name.size();
            best_by_name = by_name;
        }
    };
    for (const auto& directive : filter) {
        if (directive.target.empty())
            continue;
        consider(directive, directive.target, true);
        for (const LegacyName& legacy : kLegacyNames) {
            // The new name is what gets matched and measured, so an old name competes with the
            // length of its replacement. A directive for zol_miner::mining counts twice: by name
            // for that target, and as a legacy name for zol_miner::solo.
            if (directive.target == legacy.old_name)
                consider(directive, legacy.new_name, false);
        }
    }
    // A matching directive overrides the verbosity entirely, so quiet or debug mode changes only
    // targets that the filter does not match.
    if (best != nullptr)
        return best->level;
    switch (verbosity) {
        case Verbosity::Debug:
            return spdlog::level::debug;
        case Verbosity::Quiet:
            return spdlog::level::warn;
        case Verbosity::Normal:
            break;
    }
    return spdlog::level::info;
}

std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view message) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[64];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d [%H:%M:%S] ", &local);
    std::string line;
    // The 6 covers the longest level name, ERROR, and the space after it; the 1 is the newline.
    line.reserve(n + 6 + message.size() + 1);
    line.append(stamp, n);
    line.append(level_name(level));
    line.push_back(' ');
    line.append(message);
    line.push_back('\n');
    return line;
}

// Drops whole sequences, not just the ESC byte, so "ESC[31mred ESC[0m" becomes "red ". A sequence
// cut off by the end of the text is dropped as far as it goes.
std::string strip_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\x1b') {
            out.push_back(text[i++]);
            continue;
        }
        ++i;
        if (i >= text.size())
            break;
        if (text[i] == '[') {
            // Control sequence: parameters and intermediates up to a final byte.
            ++i;
            // In "[31m" the digits lie below 0x40 and are skipped; 'm' (0x6d) is the final byte,
            // which the step after the loop removes.
            while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e))
                ++i;
            if (i < text.size())
                ++i;
        } else if (text[i] == ']') {
            // Operating-system command: ends with BEL or ESC '\'.
            ++i;
            // An ESC ends the command only when a backslash follows, hence the look at the next
            // character before it is read.
            while (i < text.size() && text[i] != '\a' &&
                   !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\')) {
                ++i;
            }
            // BEL is one character, ESC with its backslash two. At the end of the text there is no
            // terminator to step over.
            if (i < text.size())
                i += text[i] == '\a' ? 1 : 2;
        } else {
            ++i;  // two-character sequence
        }
    }
    return out;
}

}  // namespace detail

namespace {

// Formats every record as one console line.
class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string line = detail::format_line(
            msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(line.data(), line.data() + line.size());
    }
    // Required by spdlog's formatter interface. The formatter has no state, so a new one serves as
    // the copy.
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

// Writes each line to standard error in a single write, removing escape
// sequences from it unless colours may pass to standard error.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Does not take the sink's mutex; the flag is atomic because another thread may be in sink_it_
    // at the time.
    void set_pass_escapes(bool pass) { pass_escapes_.store(pass); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buffer;
        formatter_->format(msg, buffer);
        std::string_view line(buffer.data(), buffer.size());
        // Declared outside the block because line may point into it until the last write.
        std::string stripped;
        if (!pass_escapes_.load()) {
            stripped = detail::strip_escapes(line);
            line = stripped;
        }
        // A short write continues with the remainder. A signal causes a retry, and any other error
        // gives up the rest of this line, since there is no better place to report it.
        while (!line.empty()) {
            const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            line.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    void flush_() override {}

  private:
    std::atomic<bool> pass_escapes_{false};
};

// Writes all of `text` to `fd`, retrying after signals; false on an error.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Appends each line, without escape sequences, to the log file while one is
// open; does nothing otherwise.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    ~FileSink() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

    Result<void> open(const std::string& path) {
        // Opened before the lock is taken and before the old descriptor is closed, so a failure
        // leaves the current file in use and a slow open does not hold up logging threads. The
        // mode 0640 applies only when the file is created, and the umask still reduces it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            return make_error("Cannot open log file " + path + ": " + std::strerror(errno),
                              ErrorKind::Configuration);
        }
        std::lock_guard lock(mutex_);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
        path_ = path;
        return {};
    }

    // Opens the remembered path again, which creates a new file if the old one was renamed or
    // removed in the meantime.
    Result<void> reopen() {
        std::string path;
        {
            // The lock covers just the copy of the path. open takes the same mutex, which is not
            // recursive, so calling it with the lock held would deadlock.
            std::lock_guard lock(mutex_);
            path = path_;
        }
        if (path.empty())
            return make_error("No log file is open");
        return open(path);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (fd_ < 0)
            return;
        spdlog::memory_buf_t buffer;
        formatter_->format(msg, buffer);
        // Runs with the sink's mutex held by base_sink, so fd_ cannot be closed during the write.
        // The result is ignored: a failed write loses the rest of this line and logging goes on.
        write_all(fd_, detail::strip_escapes(std::string_view(buffer.data(), buffer.size())));
    }
    void flush_() override {}

  private:
    int fd_ = -1;  // guarded by the sink's mutex
    std::string path_;
};

bool escapes_pass_to_stderr() {
    return color::use_colors(color::Stream::Log);
}

// The accessors miner() to pow() use fixed positions in this array, so a change of order or a new
// entry must be matched there.
constexpr std::array<const char*, 5> kTargets = {
    "zol_miner", "zol_miner::mining", "zol_miner::solo", "zol_miner::pool", "zol_miner::pow"};

struct Loggers {
    std::shared_ptr<ConsoleSink> sink;
    std::shared_ptr<FileSink> file;
    std::array<std::shared_ptr<spdlog::logger>, kTargets.size()> loggers;
    // Per target, the logger for lines that survive quiet mode.
    std::array<std::shared_ptr<spdlog::logger>, kTargets.size()> notable;
    detail::Filter filter;  // ZOL_LOG, as read by setup_logging

    Loggers() : sink(std::make_shared<ConsoleSink>()), file(std::make_shared<FileSink>()) {
        sink->set_formatter(std::make_unique<LineFormatter>());
        file->set_formatter(std::make_unique<LineFormatter>());
        // All loggers share these two sinks, so one mutex per sink keeps lines from different
        // targets from mixing.
        const spdlog::sinks_init_list sinks{sink, file};
        sink->set_pass_escapes(escapes_pass_to_stderr());
        for (std::size_t i = 0; i < kTargets.size(); ++i) {
            for (auto* slot : {&loggers[i], &notable[i]}) {
                *slot = std::make_shared<spdlog::logger>(kTargets[i], sinks);
                (*slot)->set_level(spdlog::level::info);
                (*slot)->flush_on(spdlog::level::trace);
            }
        }
    }

    // Recomputes every level from the stored filter, so it can be called again at any time with
    // another verbosity. The notable loggers are given Normal whatever the argument, but a filter
    // directive can still silence them.
    void apply(Verbosity verbosity) {
        for (std::size_t i = 0; i < kTargets.size(); ++i) {
            loggers[i]->set_level(detail::level_for(filter, kTargets[i], verbosity));
            notable[i]->set_level(detail::level_for(filter, kTargets[i], Verbosity::Normal));
        }
    }
};

Loggers& instance() {
    // Built by the first caller, and the language makes that construction thread-safe. Logging
    // before setup_logging therefore works, at info level.
    static Loggers loggers;
    return loggers;
}

}  // namespace

spdlog::logger& miner() {
    return *instance().loggers[0];
}
spdlog::logger& mining() {
    return *instance().loggers[1];
}
spdlog::logger& solo() {
    return *instance().loggers[2];
}
spdlog::logger& pool() {
    return *instance().loggers[3];
}
spdlog::logger& pow() {
    return *instance().loggers[4];
}

// Can be called more than once: it reads ZOL_LOG and the colour settings afresh each time. The
// time zone is loaded first because localtime_r, which format_line uses, need not do so itself.
void setup_logging() {
    ::tzset();
    Loggers& loggers = instance();
    loggers.sink->set_pass_escapes(escapes_pass_to_stderr());

    detail::Filter filter;
    // Kept until the levels are set and the loggers registered, so that the warning goes out
    // through the finished set-up.
    std::optional<Error> invalid;
    const char* filter_text = std::getenv("ZOL_LOG");
    if (filter_text != nullptr) {
        auto parsed = detail::parse_filter(filter_text);
        if (parsed) {
            filter = std::move(*parsed);
        } else {
            invalid = parsed.take_error();
        }
    }
    // Also replaces the filter when ZOL_LOG is unset or invalid; it is then empty and the
    // verbosity alone decides.
    loggers.filter = std::move(filter);
    loggers.apply(Verbosity::Normal);
    for (auto& logger : loggers.loggers) {
        // spdlog throws when a name is registered twice, which a second call would otherwise
        // cause. The notable loggers share these names and so stay out of the registry.
        if (!spdlog::get(logger->name()))
            spdlog::register_logger(logger);
    }
    spdlog::set_default_logger(loggers.loggers[0]);

    if (invalid) {
        loggers.loggers[0]->log(spdlog::level::warn, "Ignoring invalid ZOL_LOG filter {}: {}",
                                quote_escaped(filter_text), invalid->message);
    }
}

Verbosity verbosity_from(bool debug, bool quiet) {
    // Debug wins when both flags are set.
    if (debug)
        return Verbosity::Debug;
    return quiet ? Verbosity::Quiet : Verbosity::Normal;
}

void set_verbosity(Verbosity verbosity) {
    instance().apply(verbosity);
}

Result<void> open_log_file(const std::string& path) {
    return instance().file->open(path);
}

Result<void> reopen_log_file() {
    return instance().file->reopen();
}

// Finds the counterpart by the logger's address, not its name, so target must be the very object
// that an accessor such as pool() returned. Passing a logger that is already notable returns it
// unchanged.
spdlog::logger& notable(spdlog::logger& target) {
    Loggers& loggers = instance();
    for (std::size_t i = 0; i < kTargets.size(); ++i) {
        if (loggers.loggers[i].get() == &target)
            return *loggers.notable[i];
    }
    // Not one of the program's targets: its lines go out as they are.
    return target;
}

}  // namespace zol::log
