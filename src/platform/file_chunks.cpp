// A whole file read piece by piece into one reused buffer.
#include "platform/file_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>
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

pktveil_positional_file::~pktveil_positional_file() {
    if (fd >= 0) ::close(fd);
}

std::unique_ptr<pktveil_positional_file> pktveil_positional_file_open(const char* path) {
    if (path == nullptr) return nullptr;
    // Only a regular file: a pipe or a device is not even opened (that could block or take its bytes).
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto file = std::make_unique<pktveil_positional_file>();
    file->fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return nullptr;
    file->size = static_cast<std::uint64_t>(st.st_size);
    (void)::posix_fadvise(file->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

long pktveil_positional_read(const pktveil_positional_file& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    for (;;) {
        const ssize_t n = ::pread(file.fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}
