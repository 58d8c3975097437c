#pragma once
// A disk that a test can stall: a small ext4 file system of its own, loop-mounted below a
// temp dir. While it is stalled (frozen), every change to it (a new file, a write, a flush,
// a rename, a removal) waits, as on an SD card whose flush takes seconds, and goes on once
// it is resumed; reads still work. Needs root, like the end-to-end tests.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>

namespace tolvik::test {

class StallingDisk {
public:
    StallingDisk();  // throws when the file system cannot be made or mounted
    ~StallingDisk();  // resumes it, then unmounts it
    StallingDisk(const StallingDisk&) = delete;
    StallingDisk& operator=(const StallingDisk&) = delete;

    const std::filesystem::path& path() const { return mount_; }
    std::filesystem::path operator/(const std::string& name) const { return mount_ / name; }

    // Writes a file on the disk, making its parents.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

    // Callable from any thread; resuming a disk that runs is a no-op.
    void stall();
    void resume();

private:
    TempDir dir_;
    std::filesystem::path mount_;
    int mount_fd_ = -1;
};

}  // namespace tolvik::test
