/*
 * Closes the descriptor already held, if any, before taking the new one.
 */
#include "core/descriptor.h"

#include <unistd.h>

namespace quilvane {

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace quilvane
