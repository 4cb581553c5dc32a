// The floor for tree verification: walk a tree through directory
// descriptors and SHA-256 every regular file through one 1 MiB buffer, with
// nothing else. verify_bench.sh compares the launcher against it.
//
//   g++ -O2 -std=c++20 sha_loop.cpp -o sha_loop -lcrypto && ./sha_loop DIR
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> buffer(1 << 20);
EVP_MD_CTX* context = EVP_MD_CTX_new();
unsigned long long files = 0, bytes = 0;
unsigned char mix[32] = {};

void HashFile(int directory, const char* name) {
  const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) { perror(name); return; }
  struct stat status;
  fstat(fd, &status);
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
    EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(n));
    bytes += static_cast<unsigned long long>(n);
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  for (int i = 0; i < 32; ++i) mix[i] ^= digest[i];
  close(fd);
  ++files;
}

void Walk(int directory) {
  DIR* listing = fdopendir(directory);
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.' && (!entry->d_name[1] || (entry->d_name[1] == '.' && !entry->d_name[2]))) continue;
    if (entry->d_type == DT_DIR) {
      Walk(openat(dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else if (entry->d_type == DT_REG) {
      HashFile(dirfd(listing), entry->d_name);
    }
  }
  closedir(listing);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Walk(open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::printf("%llu files, %llu bytes, digest mix %02x%02x%02x%02x\n", files, bytes, mix[0], mix[1],
              mix[2], mix[3]);
  return 0;
}
