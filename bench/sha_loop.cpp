// The yardsticks of the benchmarks, sharing no code with the launcher.
//
//   sha_loop DIR           the floor for tree verification: walk DIR breadth
//                          first through directory descriptors and SHA-256
//                          every regular file, opened once and checked with
//                          fstat, through one page-aligned 1 MiB buffer,
//                          with nothing else.
//   sha_loop --limit BYTES the machine's own limit: SHA-256 over BYTES bytes
//                          of one buffer that stays in the processor's cache,
//                          hashed over and over, as one stream.
//
// Both print what they hashed. --buffer BYTES before either changes the
// buffer size (default 1 MiB).
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

std::size_t buffer_bytes = std::size_t{1} << 20;
unsigned char* buffer = nullptr;
EVP_MD_CTX* context = EVP_MD_CTX_new();
// Fetched once: given EVP_sha256(), each EVP_DigestInit_ex looks the
// algorithm up again, which costs more than hashing a small file.
EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
unsigned long long files = 0, bytes = 0;
unsigned char mix[32] = {};

void Finish() {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  for (int i = 0; i < 32; ++i) mix[i] ^= digest[i];
}

void HashFile(int directory, const char* name) {
  const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    perror(name);
    std::exit(1);
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) std::exit(1);
  EVP_DigestInit_ex(context, sha256, nullptr);
  for (ssize_t n; (n = read(fd, buffer, buffer_bytes)) > 0;) {
    EVP_DigestUpdate(context, buffer, static_cast<size_t>(n));
    bytes += static_cast<unsigned long long>(n);
  }
  Finish();
  close(fd);
  ++files;
}

// Breadth first, as the launcher walks: the directories still to list wait
// as paths below the root, so that no more than one listing is open.
void Walk(const char* root_path) {
  const int root = open(root_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    perror(root_path);
    std::exit(1);
  }
  std::deque<std::string> pending{"."};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.front());
    pending.pop_front();
    const int fd = openat(root, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
    if (listing == nullptr) {
      perror(relative.c_str());
      std::exit(1);
    }
    while (const dirent* entry = readdir(listing)) {
      const char* name = entry->d_name;
      if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
      if (entry->d_type == DT_DIR) {
        pending.push_back(relative + "/" + name);
      } else if (entry->d_type == DT_REG) {
        HashFile(dirfd(listing), name);
      }
    }
    closedir(listing);
  }
  close(root);
}

void HashCached(unsigned long long total) {
  for (std::size_t i = 0; i < buffer_bytes; ++i) buffer[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  EVP_DigestInit_ex(context, sha256, nullptr);
  while (bytes < total) {
    const std::size_t count = static_cast<std::size_t>(std::min<unsigned long long>(buffer_bytes, total - bytes));
    EVP_DigestUpdate(context, buffer, count);
    bytes += count;
  }
  Finish();
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  if (argc - at >= 2 && std::strcmp(argv[at], "--buffer") == 0) {
    buffer_bytes = std::strtoull(argv[at + 1], nullptr, 10);
    at += 2;
  }
  buffer = static_cast<unsigned char*>(std::aligned_alloc(4096, (buffer_bytes + 4095) / 4096 * 4096));
  if (buffer == nullptr || buffer_bytes == 0 || sha256 == nullptr) return 2;
  if (argc - at == 2 && std::strcmp(argv[at], "--limit") == 0) {
    HashCached(std::strtoull(argv[at + 1], nullptr, 10));
  } else if (argc - at == 1) {
    Walk(argv[at]);
  } else {
    std::fprintf(stderr, "usage: %s [--buffer BYTES] DIR | --limit BYTES\n", argv[0]);
    return 2;
  }
  std::printf("%llu files, %llu bytes, digest mix %02x%02x%02x%02x\n", files, bytes, mix[0], mix[1],
              mix[2], mix[3]);
  return 0;
}
