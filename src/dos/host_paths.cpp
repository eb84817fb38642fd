#include "dos/dos_environment.h"

#include <algorithm>

namespace {
std::string first_characters(std::string_view text, size_t count) {
    std::string out;
    const auto chars = split_characters(text);
    for (size_t k = 0; k < chars.size() && k < count; ++k) {
        out.append(chars[k]);
    }
    return out;
}

size_t character_count(std::string_view text) {
    return split_characters(text).size();
}

// The extension that stands in when the game asks for a missing one: PES data ships as ESH and
// PSN sound as SND, never the other way round.
std::optional<std::string_view> substitute_extension(std::string_view extension) {
    if (character_count(extension) != 3) {
        return std::nullopt;
    }
    if (ascii_iequals(extension, "PES")) {
        return "ESH";
    }
    if (ascii_iequals(extension, "PSN")) {
        return "SND";
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string_view> final_component(std::string_view name) {
    std::optional<std::string_view> last;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string_view::npos) {
            slash = name.size();
        }
        const std::string_view part = name.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            last = part;
        }
        start = slash + 1;
    }
    if (last == "..") {
        return std::nullopt;
    }
    return last;
}

std::optional<std::string> dos_final_component(std::string_view dos_name) {
    std::string slashed(dos_name);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::optional<std::string_view> component = final_component(slashed);
    if (!component) {
        return std::nullopt;
    }
    return std::string(*component);
}

StemAndExtension split_extension(std::string_view component) {
    const size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {component, std::nullopt};
    }
    return {component.substr(0, dot), component.substr(dot + 1)};
}

std::string to_dos_8_3(std::string_view name) {
    std::string_view stem = name;
    std::string_view extension;
    if (const auto component = final_component(name)) {
        const StemAndExtension parts = split_extension(*component);
        stem = parts.stem;
        extension = parts.extension.value_or(std::string_view{});
    }
    const std::string short_stem = ascii_upper(first_characters(stem, 8));
    const std::string short_extension = ascii_upper(first_characters(extension, 3));
    if (short_extension.empty()) {
        return short_stem;
    }
    return short_stem + "." + short_extension;
}

bool is_plain_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::filesystem::path join_inside(const std::filesystem::path& game_dir, std::string_view name) {
    // Anything that is not one plain entry name (an absolute name, a "..", a separator, or a NUL
    // that would cut the host's string short) could name something other than an entry of the
    // folder, so it names the folder itself, which no file operation accepts as a file.
    if (!is_plain_entry_name(name)) {
        return game_dir;
    }
    return game_dir / std::filesystem::path(std::string(name));
}

std::filesystem::path DosEnvironment::resolve_path(const std::filesystem::path& game_dir,
                                                   std::string_view dos_name, PathUse use) const {
    const std::optional<std::string> component = dos_final_component(dos_name);
    const std::string looked_up = component.value_or(std::string(dos_name));

    const std::vector<std::string> entries = list_folder(game_dir);
    for (const std::string& entry : entries) {
        if (ascii_iequals(entry, looked_up)) {
            return join_inside(game_dir, entry);
        }
    }

    // A name without a last part ("..") names no file, so it has no 8.3 form to share with one:
    // "..." would answer to it. A create truncates what it lands on, so it takes only the name
    // the game gave; a look-alike would lose another file's data.
    if (!component || use == PathUse::Create) {
        return join_inside(game_dir, looked_up);
    }
    const std::string key = to_dos_8_3(looked_up);
    for (const std::string& entry : entries) {
        if (to_dos_8_3(entry) == key) {
            log_line("[DOS] 8.3 truncation match: " + escape_for_log(looked_up) + " -> " +
                     escape_for_log(entry) + "\n");
            return join_inside(game_dir, entry);
        }
    }

    // The substitute is another file that stands in for reading; deleting it would lose data
    // the game never named.
    if (use == PathUse::Delete) {
        return join_inside(game_dir, looked_up);
    }
    const StemAndExtension parts = split_extension(looked_up);
    if (const auto substitute = substitute_extension(parts.extension.value_or(""))) {
        const std::string alternative = std::string(parts.stem) + "." + std::string(*substitute);
        const std::string alternative_key = to_dos_8_3(alternative);
        for (const std::string& entry : entries) {
            if (ascii_iequals(entry, alternative) || to_dos_8_3(entry) == alternative_key) {
                log_line("[DOS] Path fallback: " + escape_for_log(looked_up) + " -> " +
                         escape_for_log(entry) + "\n");
                return join_inside(game_dir, entry);
            }
        }
    }

    return join_inside(game_dir, looked_up);
}
