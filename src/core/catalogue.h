// The built-in text catalogue: every text of the web manager, and the names that automatic
// configuration gives to new folders, in Brazilian Portuguese and English, looked up by key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qmx {

inline constexpr std::string_view kLanguagePortuguese = "pt-BR";
inline constexpr std::string_view kLanguageEnglish = "en-US";
// What start-up falls back to when the configured language resolves to nothing.
inline constexpr std::string_view kDefaultLanguage = kLanguagePortuguese;

// What a lookup gives for a key, or a language, that the catalogue does not hold.
inline constexpr std::string_view kTextNotFound = "!NOT_FOUND";

// Language code to display name: "en-US" -> "English", "pt-BR" -> "Português".
const std::unordered_map<std::string, std::string>& Languages();

// The code that a user's or the configuration's language stands for: an exact (case-sensitive)
// match of a code or of a display name; nullopt when it matches neither.
std::optional<std::string> ResolveLanguage(std::string_view value);

// The text of `key` in the language `language_code` names, or kTextNotFound when the key, or
// its text in that language, is absent. The catalogue is immutable and needs no lock.
std::string_view LanguageForID(std::string_view language_code, std::string_view key);

// Every key, in the catalogue's own order.
std::span<const std::string_view> CatalogueKeys();

}  // namespace qmx
