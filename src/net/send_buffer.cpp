// Block send buffer: see send_buffer.h.
#include "net/send_buffer.h"

#include <sys/uio.h>

#include <cstring>

#include "base/error.h"

namespace qvn::net {

// A size of 0 or less becomes 1460, and every block this buffer makes has this size, so no block
// has zero room and the loop in Write always makes progress.
TSendBuffer::TSendBuffer(int bufSize) : bufSize_(bufSize > 0 ? bufSize : kDefaultBufSize) {}

void TSendBuffer::Write(const void* data, std::size_t n) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const char* src = static_cast<const char*>(data);
  while (n > 0) {
    // A new block is needed only when none is in use or the last one is full. A spare block from
    // the pool is reused before a new one is allocated.
    if (inUse_.empty() || inUse_.back().writePos == inUse_.back().size) {
      if (pool_.empty())
        inUse_.emplace_back(bufSize_);
      else
        inUse_.splice(inUse_.end(), pool_, pool_.begin());
    }
    TSendBlock& block = inUse_.back();
    std::size_t room = static_cast<std::size_t>(block.size - block.writePos);
    // With 1460-byte blocks, writePos 1400 and n 100, the chunk is 60 bytes. The other 40 bytes go
    // into the next block on the next pass.
    std::size_t chunk = n < room ? n : room;
    std::memcpy(block.data.get() + block.writePos, src, chunk);
    block.writePos += static_cast<int>(chunk);
    src += chunk;
    n -= chunk;
  }
}

const char* TSendBuffer::First(int& count) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (inUse_.empty()) {
    count = 0;
    return nullptr;
  }
  TSendBlock& block = inUse_.front();
  count = block.writePos - block.readPos;
  return block.data.get() + block.readPos;
}

void TSendBuffer::Remove(int n) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (n < 0) throw qvn::Error("TSendBuffer.Remove: negative count");
  if (inUse_.empty()) throw qvn::Error("TSendBuffer.Remove: no block in use");
  TSendBlock& block = inUse_.front();
  int pending = block.writePos - block.readPos;
  // The count is clamped to what is pending: with 10 bytes pending, Remove(25) drops only those
  // 10.
  block.readPos += n < pending ? n : pending;
  if (block.readPos == block.writePos) {
    // The positions are reset so that Write fills the block from its start when it takes the block
    // back from the pool.
    block.readPos = block.writePos = 0;
    pool_.splice(pool_.begin(), inUse_, inUse_.begin());
  }
}

bool TSendBuffer::Empty() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Only the first block is checked; this relies on Remove sending each block to the pool as soon
  // as it is drained.
  return inUse_.empty() || inUse_.front().writePos == inUse_.front().readPos;
}

void TSendBuffer::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (TSendBlock& block : inUse_) block.readPos = block.writePos = 0;
  pool_.splice(pool_.begin(), inUse_);
}

int TSendBuffer::Gather(iovec* parts, int max) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  int n = 0;
  for (TSendBlock& block : inUse_) {
    if (n == max) break;
    // Drained blocks take no entry, and filling stops at `max`; the remaining blocks wait for a
    // later call.
    if (block.writePos == block.readPos) continue;
    parts[n].iov_base = block.data.get() + block.readPos;
    parts[n].iov_len = static_cast<std::size_t>(block.writePos - block.readPos);
    ++n;
  }
  return n;
}

void TSendBuffer::RemoveBytes(std::size_t n) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Any part of `n` beyond the total pending bytes is ignored once no block is left.
  while (n > 0 && !inUse_.empty()) {
    TSendBlock& block = inUse_.front();
    std::size_t pending = static_cast<std::size_t>(block.writePos - block.readPos);
    std::size_t take = n < pending ? n : pending;
    // Remove takes the same lock again, which works because the mutex is recursive. `take` never
    // exceeds the pending bytes, so each pass either drains the front block or uses up `n`.
    Remove(static_cast<int>(take));
    n -= take;
  }
}

std::size_t TSendBuffer::Pending() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::size_t total = 0;
  for (const TSendBlock& block : inUse_) total += static_cast<std::size_t>(block.writePos - block.readPos);
  return total;
}

}  // namespace qvn::net
