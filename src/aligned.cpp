/*
 * Passes two buffers to one write without joining them first.
 */
#include "aligned.hpp"

#include <sys/uio.h>

#include "io.hpp"

int write_aligned(int fd, const char* waiting, std::size_t waiting_size, const char* rows, std::size_t now)
{
    // Capped so the rows' share cannot wrap: now 3 with 5 waiting gives 3 and 0.
    std::size_t from_waiting = now < waiting_size ? now : waiting_size;
    iovec parts[2] = {{const_cast<char*>(waiting), from_waiting}, {const_cast<char*>(rows), now - from_waiting}};
    return write_parts(fd, parts, 2);
}
