// The descriptors this process holds a lock through, kept from the children
// it forks without exec: such a child shares the open file a lock belongs
// to, and would otherwise hold the lock for as long as it lives. This unit
// owns that registry and nothing else.
#pragma once

#include <functional>

namespace quilvane {

// Opens a descriptor through `open` (which returns it, or -1 with errno
// set) and registers it in one step that no fork can fall between, so that
// no child is ever left with a descriptor the process is about to lock
// through. errno is kept for the caller.
int open_kept_from_children(const std::function<int()>& open);

// Closes a kept descriptor (which lets its lock go) and forgets it.
void close_kept_lock(int fd);

}  // namespace quilvane
