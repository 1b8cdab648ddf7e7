// The embedded ICC profile of a JPEG, put together from its ICC_PROFILE chunks and used to take
// decoded pixels to sRGB: under "-srgb" in the re-encode, and for the display copy of a CMYK
// picture.
#pragma once

#include <string>
#include <vector>

#include "file_context.h"
#include "icc_transform.h"
#include "jpg/jpeg_metadata.h"
#include "jpg/jpeg_pixels.h"

// The whole profile from the chunks among `segments`; false (and `profile` untouched) when there
// is none or the chunks do not reassemble.
bool collect_jpeg_icc_profile(const std::vector<jpeg_segment>& segments, std::string* profile);

// The perceptual transform from the file's profile to sRGB for decoded pixels of `channels`
// bytes (3 RGB, 4 the inverted CMYK of Adobe files); empty when there is no usable profile for
// them.
icc_transform jpeg_srgb_transform(const std::vector<jpeg_segment>& segments, int channels);

// Converts `picture` to sRGB through the file's profile when there is a usable one: then the
// buffer holds RGB, picture.channels and ctx.channels are 3 and ctx.keep_icc is cleared (the
// profile is no longer carried). Otherwise nothing changes. True when converted.
bool convert_jpeg_icc_to_srgb(const std::vector<jpeg_segment>& segments, decoded_pixels& picture,
                              file_context& ctx);
