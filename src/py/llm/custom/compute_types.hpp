// Python classes of the compute request records, their results and the voice handle.
//
// Request objects are immutable and hold their record by value; a method that takes one copies the record out
// with `extract_*` (exactly that class, else TypeError "argument '<name>': '<type>' object is not an instance of
// '<class>'"). Result objects have no constructor: the engine makes them from its records. All functions need
// the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>
#include <vector>

#include "llm/custom/compute_requests.hpp"
#include "llm/custom/compute_results.hpp"
#include "llm/readers.hpp"
#include "py/class_registry.hpp"
#include "py/llm/types.hpp"

namespace drovik::py {

namespace nb = nanobind;

#define DROVIK_COMPUTE_CLASS(PY, REC, NAME)         \
  struct PY {                                        \
    llm::REC rec;                                    \
  };                                                 \
  template <>                                        \
  struct ClassInfo<PY> : ClassInfoDefaults {         \
    static constexpr const char* name = NAME;        \
  };

DROVIK_COMPUTE_CLASS(PyImageRequest, ImageRequest, "ImageRequest")
DROVIK_COMPUTE_CLASS(PyUpscaleRequest, UpscaleRequest, "UpscaleRequest")
DROVIK_COMPUTE_CLASS(PyBackgroundRemovalRequest, BackgroundRemovalRequest, "BackgroundRemovalRequest")
DROVIK_COMPUTE_CLASS(PyVideoRequest, VideoRequest, "VideoRequest")
DROVIK_COMPUTE_CLASS(PyThreeDRequest, ThreeDRequest, "ThreeDRequest")
DROVIK_COMPUTE_CLASS(PySpeechRequest, SpeechRequest, "SpeechRequest")
DROVIK_COMPUTE_CLASS(PyMusicRequest, MusicRequest, "MusicRequest")
DROVIK_COMPUTE_CLASS(PyTranscriptionRequest, TranscriptionRequest, "TranscriptionRequest")
DROVIK_COMPUTE_CLASS(PyVoiceCloneRequest, VoiceCloneRequest, "VoiceCloneRequest")
DROVIK_COMPUTE_CLASS(PyComputeRequest, ComputeRequest, "ComputeRequest")
DROVIK_COMPUTE_CLASS(PyImageResult, ImageResult, "ImageResult")
DROVIK_COMPUTE_CLASS(PyVideoResult, VideoResult, "VideoResult")
DROVIK_COMPUTE_CLASS(PyAudioResult, AudioResult, "AudioResult")
DROVIK_COMPUTE_CLASS(PyThreeDResult, ThreeDResult, "ThreeDResult")
DROVIK_COMPUTE_CLASS(PyTranscriptionResult, TranscriptionResult, "TranscriptionResult")
DROVIK_COMPUTE_CLASS(PyTranscriptionSegment, TranscriptionSegment, "TranscriptionSegment")
DROVIK_COMPUTE_CLASS(PyVoiceHandle, VoiceHandle, "VoiceHandle")

#undef DROVIK_COMPUTE_CLASS

// A deep copy of the record of an instance of exactly class T; TypeError naming `param` otherwise.
template <class T>
auto extract_request_arg(nb::handle obj, std::string_view param) -> decltype(T::rec);
// Raises the extraction TypeError.
[[noreturn]] void throw_request_mismatch(nb::handle obj, std::string_view param, const char* class_name);

template <class T>
auto extract_request_arg(nb::handle obj, std::string_view param) -> decltype(T::rec) {
  if (!obj.is_valid() || Py_TYPE(obj.ptr()) != type_object_or_abort<T>())
    throw_request_mismatch(obj, param, ClassInfo<T>::name);
  return nb::inst_ptr<T>(obj)->rec;
}

// The configuration that the `__init__(*, provider_id, base_url, pricing, vram_estimate_bytes)` of the
// subclassable provider classes records; every other field empty. TypeErrors name the argument.
llm::ProviderConfig provider_config_from_init(nb::handle provider_id, nb::handle base_url, nb::handle pricing,
                                              nb::handle vram_estimate_bytes);

nb::object image_result_to_py(llm::ImageResult r);
nb::object video_result_to_py(llm::VideoResult r);
nb::object audio_result_to_py(llm::AudioResult r);
nb::object three_d_result_to_py(llm::ThreeDResult r);
nb::object transcription_result_to_py(llm::TranscriptionResult r);
nb::object voice_handle_to_py(llm::VoiceHandle v);
nb::object voice_handles_to_py(std::vector<llm::VoiceHandle> v);

}  // namespace drovik::py
