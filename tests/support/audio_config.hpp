#pragma once

#include "krn/core/config.hpp"

namespace krn::audio {

// Settings like a shipped config.toml: 48 kHz, a 20 cm microphone pair.
inline core::AudioConfig test_audio_config() {
  core::AudioConfig config;
  config.sample_rate = 48000;
  config.microphone_spacing = 0.2;
  config.sound_speed = 343.0;
  config.air_absorption_coeff = 1.0;
  config.room_size = 0.2;
  config.reverb_wet = 0.2;
  config.reference_dist = 1.0;
  config.reference_gain_db = 0.0;
  config.max_gain_db = 0.0;
  config.mic_directivity = 0.5;
  config.mic_angle = 30.0;
  return config;
}

}  // namespace krn::audio
