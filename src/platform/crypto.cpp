// HMAC-SHA-256 through GLib's GHmac and the checks a secret key file must pass before it is read.
#include "platform/crypto.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Computes a keyed digest in one pass and loads the key for it from disk. The key reader opens the
// file once, tests that descriptor, then reads exactly the size fstat reported; a failure after
// the open passes through the wipe before the key vector is emptied. The functions share no state,
// so a caller that received a key holds the remaining copy and can wipe it with the same function.
pktveil_sha256_digest pktveil_hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA256, key.data(), key.size());
    g_hmac_update(hmac, data.data(), static_cast<gssize>(data.size()));
    pktveil_sha256_digest digest{};
    gsize length = digest.size();
    g_hmac_get_digest(hmac, digest.data(), &length);
    g_hmac_unref(hmac);
    return digest;
}

void pktveil_wipe_secret(std::span<std::uint8_t> bytes) {
    // Stores through a volatile pointer count as observable effects, so they stay even when the
    // buffer is freed right afterwards.
    volatile std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

bool pktveil_read_key_file(const std::string& path, std::size_t min_bytes, std::vector<std::uint8_t>& key,
                           std::string& error) {
    constexpr std::size_t kMaxBytes = 1U << 20;
    key.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the regular-file
    // test then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "key file '" + path + "' cannot be opened: " + std::strerror(errno) + ".";
        return false;
    }
    // Checked on the open descriptor, so the file tested is the file read.
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        error = "key file '" + path + "' cannot be examined: " + std::strerror(errno) + ".";
    } else if (!S_ISREG(st.st_mode)) {
        error = "key file '" + path + "' is not a regular file.";
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // Mode 0640 leaves 0040 under the mask and is refused; 0600 leaves 0 and passes.
        error = "key file '" + path + "' is accessible by group or others; allow its owner only (chmod 600).";
    } else if (static_cast<std::uint64_t>(st.st_size) < min_bytes) {
        error = "key file '" + path + "' holds fewer than " + std::to_string(min_bytes) + " bytes.";
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) {
        error = "key file '" + path + "' is larger than 1 MiB.";
    } else {
        // Sized in full before secret bytes arrive, so no later reallocation leaves a copy behind.
        key.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < key.size()) {
            const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
            if (n < 0 && errno == EINTR) continue;
            // End of file here means the file shrank after fstat; got stays short and the key is
            // rejected.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == key.size() && got >= min_bytes) {
            ok = true;
        } else {
            error = "key file '" + path + "' could not be read whole.";
        }
    }
    ::close(fd);
    if (!ok) {
        // A partial read may have left secret bytes, and clear alone would leave them in the
        // vector's storage.
        pktveil_wipe_secret(key);
        key.clear();
    }
    return ok;
}
