// Where the encoder's bytes and large buffers come from: byte sinks over a std::string, a
// std::vector<uint8_t> or an owned growing buffer, and the memory manager interface with its
// malloc-based default. Nothing here throws; allocation failures become false or null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jpgenc {

// Output of an encode. The encoder writes into areas the sink hands out.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // `used` bytes were written into the area of the previous call (0 on the first): commit
    // them, then hand out `extra` further bytes at *out (null when extra is 0). False when the
    // sink cannot provide them.
    virtual bool ReserveOutput(size_t used, size_t extra, uint8_t** out) = 0;
    // The output is complete: trim to the committed bytes.
    virtual bool FinishOutput() = 0;
    // Drop all output.
    virtual void DiscardOutput() = 0;
};

// Sink that appends to a caller's std::string or std::vector<uint8_t> (not owned).
template <typename Container>
class Sink : public ByteSink {
public:
    explicit Sink(Container* container) : container_(container) {}
    bool ReserveOutput(size_t used, size_t extra, uint8_t** out) override;
    bool FinishOutput() override;
    void DiscardOutput() override;

private:
    Container* container_;
    size_t total = 0;  // committed bytes
};
extern template class Sink<std::string>;
extern template class Sink<std::vector<uint8_t>>;

// Shared pointers owning a new sink over the caller's container; null if allocation fails.
std::shared_ptr<ByteSink> MakeStringSink(std::string* out);
std::shared_ptr<ByteSink> MakeVectorSink(std::vector<uint8_t>* out);

// Sink that owns a growing buffer; TakeBuffer hands it to the caller (release with FreeBuffer).
class MemorySink : public ByteSink {
public:
    explicit MemorySink(size_t expected);
    ~MemorySink() override;
    MemorySink(const MemorySink&) = delete;
    MemorySink& operator=(const MemorySink&) = delete;
    bool ReserveOutput(size_t used, size_t extra, uint8_t** out) override;
    bool FinishOutput() override { return true; }
    void DiscardOutput() override;
    void TakeBuffer(uint8_t** data, size_t* size);
    size_t capacity() const { return capacity_; }

private:
    uint8_t* buffer_ = nullptr;
    size_t used_ = 0;
    size_t capacity_ = 0;
};

// Allocator of the encoder's large working buffers.
class MemoryManager {
public:
    virtual ~MemoryManager() = default;
    virtual void* Allocate(size_t size) = 0;  // null on failure
    virtual void Release(void* ptr) = 0;
};

class DefaultMemory : public MemoryManager {
public:
    void* Allocate(size_t size) override;
    void Release(void* ptr) override;
};
// The process-wide default manager (malloc and free, no state).
MemoryManager* SharedDefaultMemory();

// Releases a buffer handed out by MemorySink::TakeBuffer or the EncodeToBuffer functions.
void FreeBuffer(const uint8_t* buffer);

}  // namespace jpgenc
