#!/usr/bin/python3
"""Reference sRGB conversion for the ICC tests, through Pillow's ImageCms (Little CMS underneath).

  srgb_oracle.py profile IMAGE PROFILE_OUT
      writes the ICC profile embedded in IMAGE (PNG iCCP or JPEG APP2) to PROFILE_OUT.
  srgb_oracle.py raw PROFILE MODE WIDTH HEIGHT PIXELS_IN PIXELS_OUT
      reads WIDTH x HEIGHT raw pixels of MODE (RGB, RGBA or CMYK, CMYK not inverted), converts
      them from PROFILE to Pillow's built-in sRGB profile with the perceptual intent and writes
      the RGB result (3 bytes per pixel) to PIXELS_OUT.
  srgb_oracle.py image IMAGE PIXELS_OUT
      decodes IMAGE to RGBA, converts it from its embedded profile the same way and writes the
      RGB result (3 bytes per pixel) to PIXELS_OUT.
"""
import io
import sys

from PIL import Image, ImageCms


def to_srgb_rgb(im, icc):
    source = ImageCms.ImageCmsProfile(io.BytesIO(icc))
    target = ImageCms.createProfile("sRGB")
    out_mode = "RGB" if im.mode == "CMYK" else im.mode
    out = ImageCms.profileToProfile(im, source, target, renderingIntent=0,  # perceptual
                                    outputMode=out_mode)
    return out.convert("RGB").tobytes()


def main(argv):
    if argv[1] == "profile":
        icc = Image.open(argv[2]).info.get("icc_profile")
        if not icc:
            return 3
        open(argv[3], "wb").write(icc)
    elif argv[1] == "raw":
        icc = open(argv[2], "rb").read()
        mode, width, height = argv[3], int(argv[4]), int(argv[5])
        im = Image.frombytes(mode, (width, height), open(argv[6], "rb").read())
        open(argv[7], "wb").write(to_srgb_rgb(im, icc))
    elif argv[1] == "image":
        im = Image.open(argv[2])
        icc = im.info.get("icc_profile")
        if not icc:
            return 3
        open(argv[3], "wb").write(to_srgb_rgb(im.convert("RGBA"), icc))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
