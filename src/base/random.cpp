/*
 * Calls getrandom until the buffer is full, since one call may return fewer bytes than asked.
 */
#include "base/random.h"

#include <errno.h>
#include <sys/random.h>

#include <cstring>
#include <string>

namespace corv {

Error RandomBytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      // A signal interrupted the call; nothing was read, so ask again.
      if (errno == EINTR) continue;
      return Error::New(std::string("reading the random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return Error();
}

}  // namespace corv
