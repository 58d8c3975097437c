#include "support/stalling_disk.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <tuple>

namespace tolvik::test {

namespace {

constexpr std::uintmax_t IMAGE_SIZE = 64 * 1024 * 1024;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

StallingDisk::StallingDisk() : mount_(dir_ / "disk") {
    const auto image = dir_ / "disk.img";
    std::filesystem::create_directory(mount_);
    { std::ofstream(image, std::ios::binary); }
    std::filesystem::resize_file(image, IMAGE_SIZE);
    run("mkfs.ext4 -q -F '" + image.string() + "'");
    // noatime: a read never has to change the frozen file system.
    run("mount -o loop,noatime '" + image.string() + "' '" + mount_.string() + "'");
    mount_fd_ = ::open(mount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mount_fd_ < 0) throw std::runtime_error("cannot open " + mount_.string() + ": " + std::strerror(errno));
}

StallingDisk::~StallingDisk() {
    (void)::ioctl(mount_fd_, FITHAW, 0);
    ::close(mount_fd_);
    // A failed umount prints its own reason, and a destructor has no one to hand the status to.
    std::ignore = std::system(("umount '" + mount_.string() + "'").c_str());
}

std::filesystem::path StallingDisk::write(const std::string& name, const std::string& content) const {
    return dir_.write("disk/" + name, content);
}

void StallingDisk::stall() {
    if (::ioctl(mount_fd_, FIFREEZE, 0) != 0) throw std::runtime_error(std::string("FIFREEZE: ") + std::strerror(errno));
}

void StallingDisk::resume() {
    // EINVAL: it was not stalled.
    if (::ioctl(mount_fd_, FITHAW, 0) != 0 && errno != EINVAL) {
        throw std::runtime_error(std::string("FITHAW: ") + std::strerror(errno));
    }
}

}  // namespace tolvik::test
