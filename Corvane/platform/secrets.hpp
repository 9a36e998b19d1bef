#pragma once

// Secrets kept at rest (proxy passwords): sealed with a per-user key that lives outside the
// data folder, so a copied database alone does not give them away. Values stored before
// sealing existed are read back unchanged.

#include "util/errors.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::platform::secrets {

// A sealed value that cannot be opened (another user's key, a damaged value).
class SecretError : public Error {
public:
    using Error::Error;
};

// The key file: $XDG_CONFIG_HOME (else ~/.config), folder "corvane", file "secret.key".
std::filesystem::path default_key_file();

// Points every later call at another key file; an empty path goes back to the default.
// For tests, which must never touch the user's own key.
void use_key_file(const std::filesystem::path& file);
// The key file in use.
std::filesystem::path key_file();

// Seals `plain`; the key file is made (mode 0600, its folder 0700) on first use.
std::string protect(std::string_view plain);

// The plain text of a sealed value; any other value is an older plain one and comes back
// as it is. Throws SecretError when a sealed value cannot be opened.
std::string unprotect(std::string_view stored);

// Whether `stored` is a sealed value.
bool is_protected(std::string_view stored);

}  // namespace corvane::platform::secrets
