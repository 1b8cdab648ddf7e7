// A separable Lanczos-3 resampler for 8-bit images of 1 to 4 interleaved channels: a vertical
// pass from bytes into floats, in strips of target rows sized so that the source rows a strip
// needs stay in cache, each strip then going through the horizontal pass back to bytes (so the
// float image is never held whole). Filters are computed once per quantised sub-pixel position
// (1001 of them) and cached per scale, in blocks sized by the filters actually used; lines and
// filters are float arrays with 16-byte aligned starts and each tap repeated per channel, so
// every dot product runs four floats at a time (SSE2, with a portable twin that sums in the same
// order and rounds the same way, so both give identical bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lanczos_detail {

// A float array with a 16-byte aligned start, zero-filled when allocated; grows, never shrinks.
class float_buffer {
public:
    // Makes room for `floats` floats (contents are not kept when it grows); false when the
    // memory cannot be had.
    bool reserve(uint64_t floats);
    float* data() const { return data_; }
    uint64_t capacity() const { return capacity_; }

private:
    struct free_deleter {
        void operator()(void* p) const;
    };
    std::unique_ptr<void, free_deleter> block_;
    float* data_ = nullptr;
    uint64_t capacity_ = 0;
};

}  // namespace lanczos_detail

// The filters of one scale: the cache key, the tap geometry and the filters made so far, each
// filter_stride floats (taps x channels rounded up to a multiple of 4).
struct lanczos_kernel {
    static constexpr int fraction_steps = 1000;

    double lobes = 0.0;  // cache key: lobes (always 3), scale, channels
    double scale = 0.0;
    int32_t channels = 0;
    int32_t radius = 0;
    int32_t taps = 0;  // 2 x radius
    double u = 0.0;    // angular factors of the two sine terms
    double w = 0.0;
    double support = 0.0;  // largest distance at which a tap is non-zero
    int32_t filter_stride = 0;
    // Filter storage: one block per bank update that needed new filters, sized for exactly
    // those, so spans keep pointing at their filters while the cache grows.
    std::vector<lanczos_detail::float_buffer> blocks;
    uint64_t filter_count = 0;
    // Filter of each quantised fraction 0..1000, or null.
    std::vector<const float*> table;
};

// Where the taps of one target sample start in the padded float line, and its filter.
struct lanczos_tap_span {
    int64_t byte_offset = 0;  // start index x channels x 4
    const float* filter = nullptr;
    int32_t start = 0;  // index of the first tap in the padded line
};

// The filter positions of one axis for a source length, target length and offset.
struct lanczos_filter_bank {
    int32_t pad_before = 0;  // copies of the first source sample in front of the real samples
    int32_t pad_after = 0;   // copies of the last one behind them
    std::vector<lanczos_tap_span> spans;
    int32_t source_length = 0;  // cache key; 0 marks the bank stale
    int32_t target_length = 0;
    double offset = 0.0;
    const lanczos_kernel* kernel = nullptr;  // the spans point into this kernel's filters

    // Recomputes the spans unless the key equals the cached one, making the filters the kernel
    // lacks. False when the filters would pass the memory limit or cannot be allocated.
    bool update(int32_t source_length, int32_t target_length, double offset, lanczos_kernel& kernel);
};

class lanczos_resizer {
public:
    // `portable_kernels` selects the plain C++ dot products and rounding even where SSE2 is
    // available (they give the same bytes; the tests compare them).
    explicit lanczos_resizer(bool portable_kernels = false);

    // Kernels, filter banks and buffers for a resize of these sizes, without touching any pixel.
    // Scale and offset rules as for resize(). False when the resize would need more
    // memory than the resampler allows itself or an allocation fails.
    [[nodiscard]] bool prepare(int src_width, int src_height, int dst_width, int dst_height, int channels,
                               double x_scale, double y_scale, double x_offset, double y_offset);

    // Resamples src (src_width x src_height, `channels` 8-bit samples per pixel, rows src_stride
    // bytes apart; 0 or less means packed) into dst. A scale of 0 means source length / target
    // length with the sample centres aligned; a positive scale is used as given with the same
    // centring; a negative one by its magnitude with the offset as given. Source and target may
    // be the same buffer (it must then hold the larger image): a finished target row is written
    // only once no later strip reads the source bytes under it (until then it waits in a small
    // buffer). A target without pixels writes nothing; a source without
    // pixels gives a target of zeros. False as for prepare(); dst is then untouched.
    [[nodiscard]] bool resize(const uint8_t* src, int src_width, int src_height, int src_stride, uint8_t* dst,
                              int dst_width, int dst_height, int dst_stride, int channels, double x_scale,
                              double y_scale, double x_offset, double y_offset);

    // Most memory one resampler may hold (float buffers, waiting rows and filters together), and
    // most any one kernel's filters may take; past these a resize is refused.
    static constexpr uint64_t max_bytes = uint64_t{2} << 30;
    static constexpr uint64_t max_filter_bytes = uint64_t{256} << 20;

private:
    struct plan {
        double x_scale, y_scale, x_offset, y_offset;
        lanczos_kernel* horizontal_kernel;
        int64_t row_length;  // floats of one horizontally padded intermediate row
        int strip_rows;      // target rows per strip of the vertical pass
    };
    bool make_plan(int src_width, int src_height, int64_t src_stride, int dst_width, int dst_height, int channels,
                   double x_scale, double y_scale, double x_offset, double y_offset, plan& out);
    // How many finished target rows must wait at most because writing them would overwrite source
    // rows that a later strip still reads (0 when the buffers do not overlap).
    int64_t rows_held_back(const uint8_t* src, int src_height, int64_t src_stride, const uint8_t* dst, int dst_height,
                           int64_t dst_stride, int64_t row_bytes, const plan& p) const;
    bool reserve_held_rows(int64_t rows, int64_t row_bytes, uint64_t other_bytes);
    template <int C>
    void run(const uint8_t* src, int src_width, int src_height, int64_t src_stride, uint8_t* dst, int dst_width,
             int dst_height, int64_t dst_stride, const plan& p, int64_t held_rows);

    bool portable_;
    // One strip of the vertical pass: strip_rows horizontally padded rows of floats.
    lanczos_detail::float_buffer intermediate_;
    lanczos_detail::float_buffer line_;  // a padded source column, then an output row
    std::vector<uint8_t> held_;           // finished target rows that may not be written yet
    lanczos_kernel vertical_kernel_, horizontal_kernel_;
    lanczos_filter_bank vertical_bank_, horizontal_bank_;
};
