// The byte sinks and the default memory manager.
#include "jpgenc.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace jpgenc {

// Commits `used` into total, then resizes the container to total + extra so the handed-out area is
// the container's tail after the committed bytes. For example, reserving 100 first gives size 100
// and *out = data + 0; then used 60, extra 100 gives total 60, size 160 and *out = data + 60. Any
// resize can move the data, so pointers from earlier calls must not be kept.
template <typename Container>
bool Sink<Container>::ReserveOutput(size_t used, size_t extra, uint8_t** out) {
    total += used;
    try {
        // Resize may throw, for example bad_alloc or length_error. Either way the error becomes
        // false, and total still counts the `used` bytes.
        container_->resize(total + extra);
    } catch (...) {
        return false;
    }
    if (container_->size() != total + extra) return false;
    if (out != nullptr) *out = extra == 0 ? nullptr : reinterpret_cast<uint8_t*>(container_->data()) + total;
    return true;
}

template <typename Container>
bool Sink<Container>::FinishOutput() {
    // Cuts off the unwritten tail of the last reserved area.
    container_->resize(total);  // shrinking never allocates
    return true;
}

template <typename Container>
void Sink<Container>::DiscardOutput() {
    // Resetting total makes the next ReserveOutput start again at offset 0.
    container_->clear();
    total = 0;
}

template class Sink<std::string>;
template class Sink<std::vector<uint8_t>>;

std::shared_ptr<ByteSink> MakeStringSink(std::string* out) {
    try {
        // make_shared can throw bad_alloc; it is caught so the caller gets null instead of an
        // exception.
        return std::make_shared<Sink<std::string>>(out);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<ByteSink> MakeVectorSink(std::vector<uint8_t>* out) {
    try {
        return std::make_shared<Sink<std::vector<uint8_t>>>(out);
    } catch (...) {
        return nullptr;
    }
}

// Memory sink buffers use the non-throwing array allocation; FreeBuffer pairs with it.
MemorySink::MemorySink(size_t expected) {
    // The 256-byte slack is only added when expected + 256 cannot overflow. With 0, no buffer is
    // made and the first ReserveOutput allocates.
    if (expected > 0 && expected < SIZE_MAX - 256) {
        buffer_ = new (std::nothrow) uint8_t[expected + 256];
        if (buffer_ != nullptr) capacity_ = expected + 256;
    }
}

MemorySink::~MemorySink() { delete[] buffer_; }

bool MemorySink::ReserveOutput(size_t used, size_t extra, uint8_t** out) {
    used_ += used;
    // The test capacity_ < used_ comes first, so the subtraction capacity_ - used_ cannot wrap
    // below zero.
    if (capacity_ < used_ || extra > capacity_ - used_) {
        if (extra > SIZE_MAX - 256 - used_) return false;
        size_t want = used_ + extra + 256;
        size_t grown = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : 2 * capacity_;
        // New capacity is the larger of double the old one and used + extra + 256. For example,
        // with capacity 1280, used 1200 and extra 200, want is 1656 and grown is 2560, so 2560 is
        // chosen.
        size_t capacity = grown > want ? grown : want;
        uint8_t* bigger = new (std::nothrow) uint8_t[capacity];
        if (bigger == nullptr) return false;
        // Only the committed bytes are copied. On failure the old buffer stays, but used_ has
        // already grown.
        if (used_ != 0) std::memcpy(bigger, buffer_, used_);
        delete[] buffer_;
        buffer_ = bigger;
        capacity_ = capacity;
    }
    if (out != nullptr) *out = buffer_ + used_;
    return true;
}

void MemorySink::DiscardOutput() {
    delete[] buffer_;
    buffer_ = nullptr;
    used_ = 0;
    capacity_ = 0;
}

void MemorySink::TakeBuffer(uint8_t** data, size_t* size) {
    // With a non-null data, ownership passes to the caller, who frees it with FreeBuffer
    // (delete[]). Otherwise the buffer is freed here, and the sink is empty afterwards either way.
    if (data != nullptr) *data = buffer_;
    else delete[] buffer_;
    if (size != nullptr) *size = used_;
    buffer_ = nullptr;
    used_ = 0;
    capacity_ = 0;
}

void* DefaultMemory::Allocate(size_t size) { return std::malloc(size); }
void DefaultMemory::Release(void* ptr) { std::free(ptr); }

MemoryManager* SharedDefaultMemory() {
    // This function-local static is built on the first call; C++11 makes that initialisation
    // thread-safe.
    static DefaultMemory memory;
    return &memory;
}

void FreeBuffer(const uint8_t* buffer) { delete[] buffer; }

}  // namespace jpgenc
