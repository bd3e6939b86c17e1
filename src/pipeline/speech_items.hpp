#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "krn/core/script.hpp"
#include "line_records.hpp"

namespace krn::app {

// "voice_0001.wav" for n = 1.
std::string voice_file_name(std::size_t number);

// Phase 1: one item per spoken line whose role is in its scene's cast table,
// numbered from 1 over the project; lines of unknown roles are warned about.
std::vector<SpeechItem> collect_speech_items(const std::vector<core::Scene>& scenes,
                                             const std::filesystem::path& audio_dir);

// Every file this generation writes, in the plain set's names.
std::vector<std::filesystem::path> collect_output_paths(const std::vector<SpeechItem>& items,
                                                        const std::filesystem::path& output_dir);

std::string failure_summary(std::size_t total, std::size_t dropped, std::size_t succeeded);

}  // namespace krn::app
