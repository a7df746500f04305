/*
 * Remembers tuned intensities in a JSON object whose "entries" array holds one object per key.
 * Lookups pass through the same steps whether they start from text or from the file: decode the
 * array, find the entry that matches the key, then check its intensity. Storing reads the current
 * entries, replaces the one for the key and swaps in a complete new file by rename.
 */
#include "mining/intensity_cache.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "utils/log.hpp"

namespace zol {
namespace {

using nlohmann::json;

constexpr std::uint32_t kLowest = 1;
constexpr std::uint32_t kHighest = 5;

// Missing is kept apart from the other failures because find stays silent about it and warns about
// the rest.
enum class Read { Missing, Unreadable, Malformed, Ok };

// The entries of a cache file's text; false when it is not one.
bool decode_entries(std::string_view text, json& entries) {
    // With exceptions off, bad text yields a discarded value, which is not an object and so ends
    // in the same false as a wrong layout. `entries` is changed only on success.
    json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto found = document.is_object() ? document.find("entries") : document.end();
    if (found == document.end() || !found->is_array())
        return false;
    entries = std::move(*found);
    return true;
}

// The file's entries; `why` says what went wrong when the result is not Ok.
Read read_entries(const std::filesystem::path& file, json& entries, std::string& why) {
    // Set before anything can fail, so that store can loop over an empty array whatever the
    // result.
    entries = json::array();
    std::error_code ec;
    // False with an error code means that the path could not be examined, for instance for lack of
    // permission, and not that the file is absent.
    if (!std::filesystem::exists(file, ec))
        return ec ? (why = ec.message(), Read::Unreadable) : Read::Missing;
    // Checked separately because on Linux opening a directory for reading can succeed and fail
    // only at the read.
    if (std::filesystem::is_directory(file, ec)) {
        why = "it is a directory";
        return Read::Unreadable;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        why = std::strerror(errno);
        return Read::Unreadable;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        why = "read error";
        return Read::Unreadable;
    }
    // An empty file ends here too, as Malformed, since empty text is not JSON.
    if (!decode_entries(text.str(), entries)) {
        why = "not an intensity cache";
        return Read::Malformed;
    }
    return Read::Ok;
}

bool matches(const json& entry, const IntensityKey& key) {
    // value() throws on anything but an object, hence the first test. A field that is absent
    // compares as null, which equals no string or number, so incomplete entries do not match.
    return entry.is_object() && entry.value("processor", json()) == key.processor &&
           entry.value("threads", json()) == key.threads &&
           entry.value("algorithm", json()) == key.algorithm;
}

// What `entries` hold for `key`: none, or the intensity whether valid or not.
std::optional<json> entry_intensity(const json& entries, const IntensityKey& key) {
    for (const json& entry : entries) {
        // The first match decides. An entry without an intensity yields null, which callers treat
        // as invalid and not as absent.
        if (matches(entry, key))
            return entry.value("intensity", json());
    }
    return std::nullopt;
}

std::optional<std::uint32_t> valid_intensity(const json& value) {
    // Turns away -3, 3.0 and "3" alike, because the parser marks only non-negative whole numbers
    // as unsigned.
    if (!value.is_number_unsigned())
        return std::nullopt;
    // Read as 64 bits and range-checked before narrowing; 4294967297 would otherwise shrink to 1
    // and pass.
    const auto intensity = value.get<std::uint64_t>();
    if (intensity < kLowest || intensity > kHighest)
        return std::nullopt;
    return static_cast<std::uint32_t>(intensity);
}

}  // namespace

CachedIntensity decode_intensity_cache(std::string_view text, const IntensityKey& key) {
    json entries;
    if (!decode_entries(text, entries))
        return {CachedIntensity::State::Malformed};
    const auto value = entry_intensity(entries, key);
    if (!value)
        return {CachedIntensity::State::Absent};
    if (const auto intensity = valid_intensity(*value))
        return {CachedIntensity::State::Found, *intensity};
    return {CachedIntensity::State::Invalid};
}

std::optional<std::filesystem::path> intensity_cache_file(const char* xdg_cache_home,
                                                          const char* home) {
    std::filesystem::path base;
    // The test of the first character also rules out an empty string, and a relative path falls
    // through to HOME.
    if (xdg_cache_home != nullptr && xdg_cache_home[0] == '/')
        base = xdg_cache_home;
    else if (home != nullptr && home[0] == '/')
        base = std::filesystem::path(home) / ".cache";
    else
        return std::nullopt;
    return base / "zol-miner" / "intensity.json";
}

std::optional<std::uint32_t> IntensityCache::find(const IntensityKey& key) const {
    json entries;
    std::string why;
    switch (read_entries(file_, entries, why)) {
        case Read::Missing:
            return std::nullopt;
        case Read::Unreadable:
            log::mining().warn("Intensity cache {} cannot be read ({}); measuring again",
                               file_.string(), why);
            return std::nullopt;
        case Read::Malformed:
            log::mining().warn("Intensity cache {} is malformed ({}); measuring again",
                               file_.string(), why);
            return std::nullopt;
        case Read::Ok:
            break;
    }
    const auto value = entry_intensity(entries, key);
    if (!value)
        return std::nullopt;
    if (const auto intensity = valid_intensity(*value))
        return intensity;
    log::mining().warn("Intensity cache {} holds an invalid intensity for {}; measuring again",
                       file_.string(), key.algorithm);
    return std::nullopt;
}

bool IntensityCache::store(const IntensityKey& key, std::uint32_t intensity) const {
    const auto fail = [&](const std::string& why) {
        log::mining().warn(
            "Intensity cache {} cannot be written ({}); the choice is not remembered",
            file_.string(), why);
        return false;
    };
    json entries;
    std::string why;
    read_entries(file_, entries, why);  // what cannot be read is replaced
    json kept = json::array();
    // Drops every entry for this key, duplicates included, so that the one appended below is the
    // only one. Elements that are not objects match nothing and are kept.
    for (const json& entry : entries) {
        if (!matches(entry, key))
            kept.push_back(entry);
    }
    kept.push_back({{"processor", key.processor},
                    {"threads", key.threads},
                    {"algorithm", key.algorithm},
                    {"intensity", intensity}});
    const std::string text = json{{"entries", kept}}.dump(2) + "\n";

    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec)
        return fail(ec.message());
    // Placed in the target's directory so that the rename stays within one file system, where it
    // replaces the old file in one step. The process id keeps the temporary files of two running
    // miners apart.
    std::filesystem::path temporary = file_;
    temporary += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return fail(std::strerror(errno));
        out << text;
        // Closed before the check because buffered data may reach the disk only now, and a full
        // disk shows up only then.
        out.close();
        if (!out) {
            std::filesystem::remove(temporary, ec);
            return fail("write error");
        }
    }
    std::filesystem::rename(temporary, file_, ec);
    if (ec) {
        // A separate code, so that the clean-up does not overwrite the rename's error before it is
        // reported.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fail(ec.message());
    }
    return true;
}

}  // namespace zol
