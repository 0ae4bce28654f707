// Windows of a mapped file, or buffered reads where mapping is not possible.
#include "platform/file_chunks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// Large enough that mapping calls cost nothing next to the scan, small enough that the mapped pages
// (which count as the process's resident memory while mapped) stay a few MiB.
constexpr std::size_t kWindow = std::size_t{4} << 20;
constexpr std::size_t kBuffer = std::size_t{1} << 20;

struct fd_owner {
    int fd = -1;
    ~fd_owner() {
        if (fd >= 0) ::close(fd);
    }
};

// Maps [offset, offset + length) of the file; false when mapping is refused.
bool scan_window(int fd, off_t offset, std::size_t length,
                 const std::function<void(std::span<const std::uint8_t>)>& chunk) {
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, offset);
    if (p == MAP_FAILED) return false;
    (void)::madvise(p, length, MADV_SEQUENTIAL);
    chunk(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), length));
    ::munmap(p, length);
    return true;
}

bool read_all(int fd, off_t from, const std::function<void(std::span<const std::uint8_t>)>& chunk) {
    if (from > 0 && ::lseek(fd, from, SEEK_SET) != from) return false;
    std::vector<std::uint8_t> buffer(kBuffer);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        chunk(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace

bool pktveil_read_file_in_chunks(const char* path, const std::function<void(std::span<const std::uint8_t>)>& chunk) {
    if (path == nullptr) return false;
    fd_owner file{::open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return false;
    off_t offset = 0;
    if (S_ISREG(st.st_mode)) {
        // A file that grows meanwhile is read on below; one that shrinks ends the mapping early (a
        // mapped page past the end would fault) and the rest is read.
        while (offset < st.st_size) {
            const std::size_t length = static_cast<std::size_t>(std::min<off_t>(st.st_size - offset, kWindow));
            struct stat now {};
            if (::fstat(file.fd, &now) != 0 || now.st_size < offset + static_cast<off_t>(length)) break;
            if (!scan_window(file.fd, offset, length, chunk)) break;
            offset += static_cast<off_t>(length);
        }
    }
    return read_all(file.fd, offset, chunk);
}
