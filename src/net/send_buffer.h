// Block send buffer: bytes queued for a socket in fixed-size blocks, sent from the blocks without
// another copy; emptied blocks go back to a pool of spares and are freed only with the handler.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

struct iovec;

namespace qvn::net {

// One block: BufSize bytes; the pending bytes lie between the read and the write positions.
struct TSendBlock {
  explicit TSendBlock(int size) : data(new char[size]), size(size) {}
  std::unique_ptr<char[]> data;
  int size;
  int writePos = 0;
  int readPos = 0;
};

// Every operation takes the handler's own lock; a caller that needs several operations to stay
// consistent (queue and send) holds it across them with lock()/unlock() (it is recursive).
class TSendBuffer {
 public:
  static constexpr int kDefaultBufSize = 1460;

  // A size of 0 or less means 1460.
  explicit TSendBuffer(int bufSize = kDefaultBufSize);

  int BufSize() const { return bufSize_; }
  // Appends `n` bytes: fills the last block in use, then takes spare blocks (or new ones).
  void Write(const void* data, std::size_t n);
  // The pending bytes of the first block in use; count 0 when there are none.
  const char* First(int& count);
  // Drops up to `n` pending bytes of the first block; an emptied block moves to the front of the pool.
  // Raises qvn::Error for n < 0 or when no block is in use (programming errors).
  void Remove(int n);
  // No block in use, or the first one has no pending bytes.
  bool Empty() const;
  // Every block in use goes back to the pool, emptied.
  void Clear();
  // The pending bytes of up to `max` blocks in use, in order, for one gathering write; answers how
  // many entries were filled.
  int Gather(iovec* parts, int max);
  // Drops `n` pending bytes from the front, across blocks (Remove block by block).
  void RemoveBytes(std::size_t n);
  // Total pending bytes over all blocks in use.
  std::size_t Pending() const;

  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }

 private:
  mutable std::recursive_mutex lock_;
  int bufSize_;
  std::list<TSendBlock> inUse_;
  std::list<TSendBlock> pool_;
};

}  // namespace qvn::net
