// A whole file read piece by piece into one reused buffer.
#include "platform/file_chunks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// Large enough that read calls cost nothing next to the scan, small enough to stay in the cache.
constexpr std::size_t kBuffer = std::size_t{1} << 20;

struct fd_owner {
    int fd = -1;
    ~fd_owner() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool pktveil_read_file_in_chunks(const char* path, const std::function<bool(std::span<const std::uint8_t>)>& chunk) {
    if (path == nullptr) return false;
    fd_owner file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    // Read, not mapped: a file cut short while it is scanned ends the scan early instead of faulting.
    (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<std::uint8_t> buffer(kBuffer);
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!chunk(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) return true;
    }
}
