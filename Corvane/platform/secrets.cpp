/*
 * Seals text with libsodium's secretbox and opens it again. protect() reads the key, making the
 * file when there is none, and returns the prefix and base64 text; unprotect() undoes those steps
 * but never makes a key. The chosen key path is shared state, so both hold g_mutex from looking it
 * up until they are done with the key.
 */
#include "platform/secrets.hpp"
#include "util/files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace corvane::platform::secrets {
namespace {

namespace fs = std::filesystem;

// Marks a sealed value: the prefix, then base64 of the nonce followed by the box.
constexpr std::string_view kPrefix = "sbx1:";

std::mutex g_mutex;
fs::path g_key_file;  // empty: the default

using Key = std::vector<unsigned char>;

// Runs before any other libsodium call here. sodium_init may be called repeatedly and from several
// threads: it returns 1 when already set up, so only a negative result is a failure.
void init_sodium() {
    if (sodium_init() < 0) throw SecretError("Không khởi tạo được thư viện mã hoá");
}

// The caller must hold g_mutex. It is not recursive, so code that already has it must come here:
// key_file() would lock it a second time.
fs::path key_file_locked() {
    return g_key_file.empty() ? default_key_file() : g_key_file;
}

// False means there is no file, which lets protect() make a key and unprotect() give up. Any other
// failure throws, including a symbolic link as the last path component (O_NOFOLLOW), so an
// existing but unreadable key is never taken for a missing one.
bool read_key(const fs::path& file, Key& key) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        util::files::throw_errno("open", file);
    }
    key.assign(crypto_secretbox_KEYBYTES, 0);
    const ssize_t got = ::read(fd, key.data(), key.size());
    ::close(fd);
    if (got != static_cast<ssize_t>(key.size())) {
        throw SecretError("Tệp khoá bí mật bị hỏng: " + file.string());
    }
    return true;
}

// Writes a fresh key without ever replacing one that another process made meanwhile.
Key make_key(const fs::path& file) {
    fs::create_directories(file.parent_path());
    ::chmod(file.parent_path().c_str(), 0700);
    Key key(crypto_secretbox_KEYBYTES);
    crypto_secretbox_keygen(key.data());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Another process made the file after read_key found none. Its key is adopted, so both
        // processes can open each other's values.
        if (errno == EEXIST && read_key(file, key)) return key;
        util::files::throw_errno("create", file);
    }
    const ssize_t put = ::write(fd, key.data(), key.size());
    const bool closed = ::close(fd) == 0;
    // A partly written key is removed, as read_key would reject the short file on every later
    // call.
    if (put != static_cast<ssize_t>(key.size()) || !closed) {
        ::unlink(file.c_str());
        util::files::throw_errno("write", file);
    }
    return key;
}

std::string to_base64(const std::vector<unsigned char>& bytes) {
    // The length includes the terminating NUL: 3 bytes give 5 here and 4 characters after the
    // resize.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::vector<unsigned char> from_base64(std::string_view text) {
    // Decoded bytes never outnumber the base64 characters, so the text's length is room enough;
    // the real size is set at the end.
    std::vector<unsigned char> out(text.size());
    std::size_t size = 0;
    // With no ignore list and no end pointer, blanks or trailing characters make the decoding fail
    // instead of being skipped.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw SecretError("Giá trị bí mật đã lưu bị hỏng");
    }
    out.resize(size);
    return out;
}

}  // namespace

fs::path default_key_file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    // A relative XDG_CONFIG_HOME is ignored, as the key's place would then depend on the working
    // folder.
    if (config != nullptr && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home != nullptr ? home : "") / ".config";
    }
    return base / "corvane" / "secret.key";
}

void use_key_file(const fs::path& file) {
    std::lock_guard lock(g_mutex);
    g_key_file = file;
}

fs::path key_file() {
    std::lock_guard lock(g_mutex);
    return key_file_locked();
}

bool is_protected(std::string_view stored) {
    return stored.starts_with(kPrefix);
}

std::string protect(std::string_view plain) {
    init_sodium();
    std::lock_guard lock(g_mutex);
    const fs::path file = key_file_locked();
    Key key;
    if (!read_key(file, key)) key = make_key(file);
    // Layout: nonce (24 bytes), then tag (16) and ciphertext. A 3-byte text seals to 43 bytes, 60
    // base64 characters, 65 with the prefix.
    std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                      plain.size());
    // A nonce must not repeat under one key, so it is drawn afresh; sealing the same text twice
    // gives different results.
    randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                          sealed.data(), key.data());
    sodium_memzero(key.data(), key.size());
    return std::string(kPrefix) + to_base64(sealed);
}

std::string unprotect(std::string_view stored) {
    if (!is_protected(stored)) return std::string(stored);
    init_sodium();
    const auto sealed = from_base64(stored.substr(kPrefix.size()));
    constexpr std::size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Keeps the unsigned subtraction below from wrapping. Exactly kOverhead bytes is valid: a
    // sealed empty text.
    if (sealed.size() < kOverhead) throw SecretError("Giá trị bí mật đã lưu bị hỏng");
    std::lock_guard lock(g_mutex);
    Key key;
    // No key is made here, since a new one could not open a value sealed with the old.
    if (!read_key(key_file_locked(), key)) {
        throw SecretError("Không có khoá để mở mật khẩu đã lưu — hãy nhập lại mật khẩu proxy");
    }
    std::string plain(sealed.size() - kOverhead, '\0');
    const int failed = crypto_secretbox_open_easy(
        reinterpret_cast<unsigned char*>(plain.data()), sealed.data() + crypto_secretbox_NONCEBYTES,
        sealed.size() - crypto_secretbox_NONCEBYTES, sealed.data(), key.data());
    // Before the check, so the key is wiped whether or not the box opened.
    sodium_memzero(key.data(), key.size());
    if (failed != 0) {
        throw SecretError("Không mở được mật khẩu đã lưu — hãy nhập lại mật khẩu proxy");
    }
    return plain;
}

}  // namespace corvane::platform::secrets
