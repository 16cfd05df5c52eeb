// The peer of the ".qbd" note write of scaling_bench.sh: writing a whole
// file's bytes safely, the least a save of a document stored as one file
// costs. Each run writes the bytes of SOURCE (read into memory beforehand)
// to "peer.part" in FOLDER with one write call, fsyncs it, renames it to
// "peer.qbd" and fsyncs the folder.
//
//   fsync_rename_peer SOURCE FOLDER RUNS
//
// Prints "<median seconds> <bytes>".

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool safe_write(const std::string& folder, const std::string& bytes) {
    const std::string part = folder + "/peer.part";
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written = write_all(fd, bytes) && fsync(fd) == 0;
    if (close(fd) != 0 || !written) {
        return false;
    }
    if (rename(part.c_str(), (folder + "/peer.qbd").c_str()) != 0) {
        return false;
    }
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return false;
    }
    const bool synced = fsync(dir) == 0;
    return close(dir) == 0 && synced;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SOURCE FOLDER RUNS\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string bytes = content.str();
    const std::string folder = argv[2];
    const int runs = std::max(1, std::atoi(argv[3]));
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!safe_write(folder, bytes)) {
            std::perror("fsync_rename_peer");
            return 1;
        }
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    unlink((folder + "/peer.qbd").c_str());
    std::sort(seconds.begin(), seconds.end());
    std::printf("%.6f %zu\n", seconds[seconds.size() / 2], bytes.size());
    return 0;
}
