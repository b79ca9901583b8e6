// ICC profiles made by Little CMS, and corrupted copies of them, for the profile tests.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ov::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes saved(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

inline Bytes srgb_profile() {
  return saved(cmsCreate_sRGBProfile());
}

// A matrix/TRC display profile from a run's primaries and white (xy) and a gamma, with a
// description, as a profiler makes one.
inline Bytes matrix_profile(const char* description, double gamma = 2.2) {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", description);
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
  cmsMLUfree(text);
  return saved(profile);
}

// `bytes` opened by Little CMS, given to `change` and saved again.
template <typename Change>
Bytes changed(const Bytes& bytes, Change change) {
  cmsHPROFILE profile =
      cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
  change(profile);
  return saved(profile);
}

// An RGB display profile without tags, to be filled in.
inline cmsHPROFILE empty_display_profile() {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetDeviceClass(profile, cmsSigDisplayClass);
  cmsSetColorSpace(profile, cmsSigRgbData);
  cmsSetPCS(profile, cmsSigXYZData);
  return profile;
}

// A display profile that only describes itself: class, colour space and a description.
inline Bytes description_only_profile() {
  cmsHPROFILE profile = empty_display_profile();
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", "no transform");
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
  cmsMLUfree(text);
  return saved(profile);
}

// A display profile whose only transform is a device-to-PCS table (A2B0), as LUT profilers
// make them.
inline Bytes table_profile() {
  cmsHPROFILE profile = empty_display_profile();
  cmsPipeline* table = cmsPipelineAlloc(nullptr, 3, 3);
  const cmsFloat64Number matrix[9] = {0.4361, 0.3851, 0.1431, 0.2225, 0.7169,
                                      0.0606, 0.0139, 0.0971, 0.7141};
  cmsPipelineInsertStage(table, cmsAT_END, cmsStageAllocMatrix(nullptr, 3, 3, matrix, nullptr));
  cmsWriteTag(profile, cmsSigAToB0Tag, table);
  cmsPipelineFree(table);
  return saved(profile);
}

// Whether Little CMS opens the bytes as an RGB display profile.
inline bool lcms_opens_display_profile(const std::string& bytes) {
  cmsHPROFILE profile =
      cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
  if (profile == nullptr)
    return false;
  const bool ok = cmsGetDeviceClass(profile) == cmsSigDisplayClass &&
                  cmsGetColorSpace(profile) == cmsSigRgbData &&
                  cmsIsTag(profile, cmsSigRedColorantTag);
  cmsCloseProfile(profile);
  return ok;
}

inline void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

inline void put4(Bytes& bytes, std::size_t at, const char* text) {
  for (int i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(text[i]);
}

}  // namespace ov::testing
