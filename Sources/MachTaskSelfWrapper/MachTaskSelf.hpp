#pragma once

// The current task and its memory figures. On Linux the task is the calling process
// and its figures come from /proc/self/status (VmRSS, VmHWM). Allocates nothing and
// never throws; async-signal-unsafe only in that it reads a file.

#include <cstdint>

extern "C" {

// Names the calling process's own task (its process id).
int get_current_task_port(void);

struct sonavera_task_vm_info {
    std::uint64_t resident_size;       // bytes now
    std::uint64_t resident_size_peak;  // bytes, the highest so far
};

// Fills `info` for `task`, which must name the calling process; returns 0 on
// success and -1 when the figures cannot be read (then `info` is unchanged).
int sonavera_task_vm_info_read(int task, sonavera_task_vm_info* info);
}
