/*
 * Keeps files as named byte vectors and answers DOS-style open, create, read, write and close
 * calls on them. Open and create hand out increasing handle numbers, each tied to a file name, an
 * access mode and a position that reads and writes advance. Those five calls first count
 * themselves and look for a scripted fault, so a test can make the nth call of a kind go wrong.
 */
#include "tests/support/memory_files.hpp"

#include <algorithm>
#include <cstring>

#include "host/dos/dos_errors.hpp"

namespace quib::test {

using host::DosReply;

std::string MemoryFiles::contents(const std::string& name) const {
  const auto& bytes = files.at(name).bytes;
  return {bytes.begin(), bytes.end()};
}

void MemoryFiles::put(const std::string& name, const std::string& bytes, bool readOnly) {
  files[name] = File{{bytes.begin(), bytes.end()}, readOnly, 0};
}

// The count rises before the search, so nth is 1-based: a fault with nth 2 leaves the first call
// alone and hits the second. Calls that go on to fail for other reasons are counted too.
std::optional<MemoryFiles::Fault> MemoryFiles::fault(Call call) {
  const int count = ++calls[call];
  const auto found = std::find_if(faults.begin(), faults.end(),
                                  [&](const Fault& f) { return f.call == call && f.nth == count; });
  if (found == faults.end()) return std::nullopt;
  const Fault f = *found;
  // Set before the handler runs, so the handler already sees the new error.
  lastError = f.extendedError;
  if (f.kind == Fault::Kind::critical && criticalHandler != nullptr) {
    criticalHandler->criticalError(f.critical);
  }
  return f;
}

DosReply MemoryFiles::open(const std::string& name, host::Access access) {
  if (const auto f = fault(Call::open)) return DosReply::error(f->dosError);
  const auto found = files.find(name);
  if (found == files.end()) return DosReply::error(host::dosError::fileNotFound);
  if (access == host::Access::writeOnly && found->second.readOnly) {
    lastError = host::dosError::accessDenied;
    return DosReply::error(host::dosError::accessDenied);
  }
  handles_[nextHandle_] = Handle{name, access, 0};
  return DosReply::ok(nextHandle_++);
}

DosReply MemoryFiles::create(const std::string& name) {
  if (const auto f = fault(Call::create)) return DosReply::error(f->dosError);
  files[name] = File{};
  handles_[nextHandle_] = Handle{name, host::Access::writeOnly, 0};
  return DosReply::ok(nextHandle_++);
}

DosReply MemoryFiles::close(std::uint16_t handle) {
  // The handle is released before the fault is looked up, so a close that reports an error still
  // frees it.
  const bool known = handles_.erase(handle) != 0;
  if (const auto f = fault(Call::close)) return DosReply::error(f->dosError);
  return known ? DosReply::ok(0) : DosReply::error(host::dosError::invalidHandle);
}

DosReply MemoryFiles::read(std::uint16_t handle, std::uint8_t* buffer, std::uint16_t count) {
  if (const auto f = fault(Call::read)) return DosReply::error(f->dosError);
  const auto found = handles_.find(handle);
  if (found == handles_.end() || found->second.access != host::Access::readOnly) {
    return DosReply::error(host::dosError::accessDenied);
  }
  Handle& h = found->second;
  const auto& bytes = files.at(h.name).bytes;
  // The inner min keeps the unsigned subtraction from wrapping when the position lies past the
  // end. With 10 bytes, position 8 and count 5, n is 2; at the end it is 0, reported as success.
  const std::size_t n =
      std::min<std::size_t>(count, bytes.size() - std::min(h.position, bytes.size()));
  if (n > 0) std::memcpy(buffer, bytes.data() + h.position, n);
  h.position += n;
  return DosReply::ok(static_cast<std::uint16_t>(n));
}

DosReply MemoryFiles::write(std::uint16_t handle, const std::uint8_t* bytes, std::uint16_t count) {
  const auto f = fault(Call::write);
  // Other kinds of fault go on to the short write below.
  if (f && f->kind == Fault::Kind::dosError) return DosReply::error(f->dosError);
  const auto found = handles_.find(handle);
  if (found == handles_.end() || found->second.access != host::Access::writeOnly) {
    return DosReply::error(host::dosError::accessDenied);
  }
  Handle& h = found->second;
  auto& data = files.at(h.name).bytes;
  // A zero count sets the file's length to the current position.
  if (count == 0) {
    data.resize(h.position);
    return DosReply::ok(0);
  }
  // A fault with written 3 on a count of 10 stores 3 bytes and reports success with 3, so the
  // caller must compare counts.
  const std::uint16_t n = f ? std::min(f->written, count) : count;
  if (data.size() < h.position + n) data.resize(h.position + n);
  if (n > 0) std::memcpy(data.data() + h.position, bytes, n);
  h.position += n;
  return DosReply::ok(n);
}

DosReply MemoryFiles::deviceInformation(std::uint16_t handle) {
  const auto found = handles_.find(handle);
  if (found == handles_.end()) return DosReply::error(host::dosError::invalidHandle);
  return DosReply::ok(files.at(found->second.name).deviceInformation);
}

}  // namespace quib::test
