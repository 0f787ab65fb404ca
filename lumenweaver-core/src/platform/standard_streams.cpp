/*
 * Keeps descriptors 0 to 2 occupied from start-up and turns failed writes, flushes and closes of
 * stdout into errors, with EIO when errno gives no reason.
 */
#include "platform/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "foundation/text.hpp"

namespace lwcore::platform {

namespace {

fdn::Result<void> output_failed(int err) {
    return fdn::fail("cannot write standard output: " + fdn::errno_text(err != 0 ? err : EIO));
}

}  // namespace

void hold_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int held = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        // open takes the lowest free number and the lower streams were handled first, so held
        // normally equals fd already.
        if (held < 0 || held == fd) continue;
        ::dup2(held, fd);
        ::close(held);
    }
}

fdn::Result<void> write_standard_output(std::string_view text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (!written || std::fflush(stdout) != 0) {
        const int err = errno;
        std::clearerr(stdout);
        return output_failed(err);
    }
    return {};
}

fdn::Result<void> close_standard_output() {
    errno = 0;
    const bool had_error = std::ferror(stdout) != 0;
    // fclose stands first in the test so that the stream is closed even after an earlier error.
    if (std::fclose(stdout) != 0 || had_error) return output_failed(errno);
    return {};
}

}  // namespace lwcore::platform
