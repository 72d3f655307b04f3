#include "base/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/hex.hpp"

namespace base {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
  if (state_->finished) throw std::logic_error("SHA-256 already finished");
  if (data.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

Sha256Digest Sha256::finish() {
  if (state_->finished) throw std::logic_error("SHA-256 already finished");
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size()) {
    throw std::runtime_error("SHA-256 final failed");
  }
  state_->finished = true;
  return out;
}

std::string Sha256::finish_hex() {
  const Sha256Digest digest = finish();
  return hex_encode(digest);
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

std::string sha256_file_hex(const std::filesystem::path& path, std::size_t block_size,
                            const std::function<void(std::uint64_t)>& progress) {
  // Closed on every way out, including a progress callback that throws to stop the work.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) {
    const int saved = errno;
    throw std::system_error(saved, std::generic_category(), path.string());
  }
  // Only regular files have contents to hash: a FIFO or a device would block or never end.
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  if (!S_ISREG(info.st_mode)) {
    throw std::system_error(EINVAL, std::generic_category(), path.string() + " is not a regular file");
  }
  Sha256 hasher;
  std::vector<std::uint8_t> buffer(block_size == 0 ? 1 << 20 : block_size);
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      const int saved = errno;
      if (saved == EINTR) continue;
      throw std::system_error(saved, std::generic_category(), path.string());
    }
    if (n == 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
    if (progress) progress(done);
  }
  return hasher.finish_hex();
}

}  // namespace base
