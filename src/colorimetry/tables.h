// The CIE tables the colorimetry component embeds (generated into tables.cpp).
#pragma once

namespace ov::colorimetry::tables {

// The *_PIPELINE tables are sampled on PIPELINE_GRID (colorimetry/color.h).
inline constexpr int CMF_FIRST_NM = 360;
inline constexpr int CMF_LAST_NM = 830;
inline constexpr int TCS_COUNT = 14;
inline constexpr int OBSERVER_COUNT = 10;

extern const double CMF_1931_1NM[471 * 3];
extern const double D50_PIPELINE[36];
extern const double D65_PIPELINE[36];
extern const double DAYLIGHT_S012_PIPELINE[36 * 3];
extern const double TCS_PIPELINE[14 * 36];
extern const double CATEGORICAL_OBSERVERS_PIPELINE[10 * 36 * 3];

}  // namespace ov::colorimetry::tables
