// The catalogue's rows and category settings. The sizes, ranges and scores are planning figures
// kept with the product, not measurements of this machine.
#include <stdexcept>

#include "vellox/console/creative_model_discovery/creative_model_discovery.hpp"

namespace vellox::console::creative_model_discovery {

// Turns a category into its lower-case text id. The view points at a string literal, which lives
// for the whole program, so a caller can keep it without copying. A value that matches no case,
// such as an arbitrary integer cast to Category, ends in the exception rather than in an empty id.
std::string_view category_id(Category category) {
  // With no default label, compilers that check enum switches, such as GCC and Clang with -Wall,
  // can report an enumerator that has no case; a default would silence that. A new Category needs
  // a case in this switch and also in models_of and category_meta, because the three are
  // maintained separately.
  switch (category) {
    case Category::image:
      return "image";
    case Category::video:
      return "video";
    case Category::voice:
      return "voice";
    case Category::music:
      return "music";
    case Category::audio:
      return "audio";
  }
  // An enum object can hold a value that none of the cases names, so this point can be reached
  // even though each case returns. Without the throw, such a value would run off the end of a
  // non-void function, which is undefined behaviour.
  throw std::invalid_argument("unknown creative model category");
}

// Gives the text id that tells a reader how to interpret a row's metric fields. The kind has to be
// taken from the row and not inferred from its category: music_models mixes hardware_tier and
// duration rows, and duration is also the kind used throughout audio_models.
std::string_view metric_kind_id(MetricKind kind) {
  switch (kind) {
    // For the two kinds measured in seconds a smaller metric_range is better. In image_models the
    // 2 to 5 second row has speed 98, while the 36 to 72 second row has speed 34.
    case MetricKind::image_seconds:
      return "image_seconds";
    case MetricKind::video_seconds:
      return "video_seconds";
    // This kind runs the other way from the seconds kinds: a larger number is faster. It is a
    // multiple of playback time, so at 0.5 a ten-second line takes 20 seconds to generate, and at
    // 2.0 it takes 5. Code that sorts on metric_range must therefore look at the kind first, or
    // voice rows would come out slowest first.
    case MetricKind::realtime:
      return "realtime";
    // The rows with this kind and those with duration leave metric_range unset. Code that reads a
    // metric must test the optional before it takes the pair.
    case MetricKind::hardware_tier:
      return "hardware_tier";
    // Describes what comes out of the model, not how long the work takes. The accompanying
    // metric_value is free text, for example "Up to 11 s" in one row and "Synced to video" in
    // another, so it can be shown but not parsed as a number.
    case MetricKind::duration:
      return "duration";
  }
  throw std::invalid_argument("unknown metric kind");
}

// A two-way test instead of a switch: gated gives "gated" and any other value gives "public", with
// no exception. A further Access enumerator would therefore need its own branch here, since
// neither a compiler warning nor a throw would point to it. The enumerator is spelled public_
// because public is a C++ keyword; the text id has no underscore.
std::string_view access_id(Access access) { return access == Access::gated ? "gated" : "public"; }

// Gives the text id for how far Vellox supports running a model. The status concerns running only:
// external rows can still say that their weights can be acquired, so it must not be used to decide
// whether a download is offered.
std::string_view runtime_status_id(RuntimeStatus status) {
  switch (status) {
    case RuntimeStatus::integrated:
      return "integrated";
    // The image and video rows use this middle state. As their runtime notes say, Vellox looks
    // after the ComfyUI model storage, but producing output still depends on a matching workflow
    // and its components, so it must not be presented as ready to run.
    case RuntimeStatus::storage_integrated:
      return "storage_integrated";
    // The voice, music and audio rows use this state, and they leave compatible_runtimes empty. A
    // row that moves to another status should have its compatible_runtimes, runtime_label and
    // runtime_note changed with it, because these four fields are written by hand and nothing here
    // checks that they agree.
    case RuntimeStatus::external:
      return "external";
  }
  // Reached only by a value outside the three cases above; it keeps a bad status from being
  // reported as one of the known ones.
  throw std::invalid_argument("unknown runtime status");
}

// Returns the image table. The vector is a function-local static, so it is built on the first
// call, and the language guarantees that concurrent first callers wait for that one construction.
// If building it throws, for instance when memory runs out, the static stays uninitialised and the
// next call tries again.
const std::vector<CreativeModel>& image_models() {
  // Rows use designated initialisers, which C++ accepts only in the order in which the members are
  // declared, so a new field has to go at the matching place in each row. Some figures are
  // repeated as text: package_gib 53.7 of qwen-image appears again in its facts as "53.7 GiB", and
  // runtime_gib 5.0 of ssd-1b as "About 5 GiB". Change both together, as neither is computed from
  // the other.
  static const std::vector<CreativeModel> rows = {
      {.id = "z-image-turbo",
       .category = Category::image,
       .name = "Z-Image Turbo",
       .repository = "Tongyi-MAI/Z-Image-Turbo",
       .summary = "A current 6B, eight-step image model with strong prompt following and a "
                  "practical quality-to-wait-time balance.",
       .license = "Apache-2.0",
       .access = Access::public_,
       .runtime_gib = 20.0,
       .package_gib = 30.7,
       .format = "Diffusers / safetensors",
       .variant_label = "BF16 pipeline",
       .metric_kind = MetricKind::image_seconds,
       .metric_range = std::pair{7.0, 14.0},
       .metric_value = "",
       .metric_note = "1024 × 1024 · 8 steps",
       .facts = {{"Model class", "6B diffusion transformer", "Text-to-image"},
                 {"Resolution", "512–2048 px", "1024 px is the comparison point"}},
       .capabilities = {"Text to image", "Fast sampling", "High resolution"},
       .compatible_runtimes = {"comfyui"},
       .runtime_status = RuntimeStatus::storage_integrated,
       .runtime_label = "ComfyUI",
       .runtime_note = "Vellox manages ComfyUI model storage; a compatible workflow and nodes are "
                       "still required to generate images.",
       .quality = 88,
       .speed = 85,
       .range_score = 88,
       .control = 78,
       .profile_scores = {100, 82, 82, 48},
       .warning = std::nullopt},
      {.id = "qwen-image",
       .category = Category::image,
       .name = "Qwen-Image",
       .repository = "Qwen/Qwen-Image",
       .summary = "A large image model with strong text rendering and prompt fidelity, at the cost "
                  "of long waits and a heavy download.",
       .license = "Apache-2.0",
       .access = Access::public_,
       .runtime_gib = 34.0,
       .package_gib = 53.7,
       .format = "Diffusers / safetensors",
       .variant_label = "BF16 pipeline",
       .metric_kind = MetricKind::image_seconds,
       .metric_range = std::pair{36.0, 72.0},
       .metric_value = "",
       .metric_note = "1024 × 1024 · modelled range",
       .facts = {{"Strength", "Text rendering", "Signs, posters and captions"},
                 {"Download", "53.7 GiB", "Complete BF16 pipeline"}},
       .capabilities = {"Text to image", "Text rendering", "Image editing family"},
       .compatible_runtimes = {"comfyui"},
       .runtime_status = RuntimeStatus::storage_integrated,
       .runtime_label = "ComfyUI",
       .runtime_note = "Vellox manages ComfyUI storage; use the packaged ComfyUI components or the "
                       "complete Diffusers pipeline to run it.",
       .quality = 97,
       .speed = 34,
       .range_score = 94,
       .control = 92,
       .profile_scores = {76, 100, 28, 10},
       .warning = std::nullopt},
      {.id = "sdxl-lightning",
       .category = Category::image,
       .name = "SDXL-Lightning",
       .repository = "ByteDance/SDXL-Lightning",
       .summary = "A distilled SDXL checkpoint that draws 1024-pixel images in a few steps, well "
                  "suited to rapid iteration.",
       .license = "OpenRAIL++",
       .access = Access::public_,
       .runtime_gib = 7.5,
       .package_gib = 6.5,
       .format = "ComfyUI / safetensors",
       .variant_label = "4-step checkpoint",
       .metric_kind = MetricKind::image_seconds,
       .metric_range = std::pair{2.0, 5.0},
       .metric_value = "",
       .metric_note = "1024 × 1024 · 4-step checkpoint",
       .facts = {{"Steps", "4", "Distilled checkpoint"},
                 {"Workflows", "SDXL", "Single-file and LoRA choices"}},
       .capabilities = {"Text to image", "Rapid iteration", "SDXL workflows"},
       .compatible_runtimes = {"comfyui"},
       .runtime_status = RuntimeStatus::storage_integrated,
       .runtime_label = "ComfyUI",
       .runtime_note = "Vellox manages ComfyUI storage. The repository provides single-file and "
                       "LoRA choices, but generation still needs a matching workflow.",
       .quality = 76,
       .speed = 98,
       .range_score = 72,
       .control = 73,
       .profile_scores = {82, 68, 100, 75},
       .warning = std::nullopt},
      {.id = "ssd-1b",
       .category = Category::image,
       .name = "SSD-1B",
       .repository = "segmind/SSD-1B",
       .summary =
           "A compact SDXL-style model that keeps memory use low while following SDXL workflows.",
       .license = "Apache-2.0",
       .access = Access::public_,
       .runtime_gib = 5.0,
       .package_gib = 4.2,
       .format = "ComfyUI / safetensors",
       .variant_label = "FP16 single file",
       .metric_kind = MetricKind::image_seconds,
       .metric_range = std::pair{8.0, 16.0},
       .metric_value = "",
       .metric_note = "1024 × 1024 · modelled range",
       .facts = {{"Memory", "About 5 GiB", "Planning estimate"},
                 {"Download", "4.2 GiB", "FP16 single file"}},
       .capabilities = {"Text to image", "Low memory", "SDXL workflows"},
       .compatible_runtimes = {"comfyui"},
       .runtime_status = RuntimeStatus::storage_integrated,
       .runtime_label = "ComfyUI",
       .runtime_note = "Vellox manages ComfyUI storage; the model card documents the workflow "
                       "support needed to run it.",
       .quality = 70,
       .speed = 78,
       .range_score = 70,
       .control = 68,
       .profile_scores = {72, 56, 78, 100},
       .warning = std::nullopt},
      {.id = "flux-1-schnell",
       .category = Category::image,
       .name = "FLUX.1 Schnell",
       .repository = "black-forest-labs/FLUX.1-schnell",
       .summary = "A fast few-step image model with good prompt following whose repository must be "
                  "accepted before download.",
       .license = "Apache-2.0",
       .access = Access::gated,
       .runtime_gib = 24.0,
       .package_gib = 38.2,
       .format = "Diffusers / safetensors",
       .variant_label = "BF16 pipeline",
       .metric_kind = MetricKind::image_seconds,
       .metric_range = std::pair{5.0, 11.0},
       .metric_value = "",
       .metric_note = "1024 × 1024 · 1–4 steps",
       .facts = {{"Steps", "1–4", "Timestep-distilled"},
                 {"Access", "Gated", "Accept the terms on the hub first"}},
       .capabilities = {"Text to image", "Fast sampling", "ComfyUI workflows"},
       .compatible_runtimes = {"comfyui"},
       .runtime_status = RuntimeStatus::storage_integrated,
       .runtime_label = "ComfyUI",
       .runtime_note = "ComfyUI storage is managed, while generation needs a compatible workflow "
                       "and the upstream repository remains gated.",
       .quality = 88,
       .speed = 88,
       .range_score = 84,
       .control = 78,
       .profile_scores = {84, 88, 90, 35},
       .warning = "Hugging Face access must be accepted before acquisition."},
  };
  // Hands out a reference to the static, so calls cost no copy and elements keep their addresses
  // for the rest of the program, until static objects are destroyed at exit. The vector is const,
  // so callers can hold pointers to rows without a later insertion invalidating them. A caller
  // that wants to sort or filter has to copy first.
  return rows;
}

// Returns the video table, built once on first use in the same way as the image table. Its
// metric_range is in seconds per clip, and the clips are not alike: the Wan row is for five
// seconds at 720p, the HunyuanVideo row for a distilled 480p clip. The conditions are stated only
// in metric_note, so the note has to be shown with the numbers for a comparison to be fair.
const std::vector<CreativeModel>& video_models() {
  // runtime_gib and package_gib are independent, and neither bounds the other. With offload,
  // hunyuan-video-1.5 is planned at 14 GiB of memory for a 40 GiB package, while sdxl-lightning in
  // the image table needs 7.5 GiB for a 6.5 GiB package. A disk check must use package_gib and a
  // memory check runtime_gib. The figures belong to the variant in variant_label, so changing the
  // variant means revisiting both.
  static const std::vector<CreativeModel> rows = {
      {.id = "wan-2.2-ti2v-5b",
       .category = Category::video,
       .name = "Wan 2.2 TI2V 5B",
       .repository = "Wan-AI/Wan2.2-TI2V-5B",
       .summary = "A current 5B model that covers both text-to-video and image-to-video at 720p, "
                  "with an official single-GPU and ComfyUI path.",
       .license = "Apache-2.0",
       .access = Access::public_,
       .runtime_gib = 24.0,
       .package_gib = 36.0,
       .format = "Wan / safetensors",
       .variant_label = "TI2V 5B",
       .metric_kind = MetricKind::video_seconds,
       .metric_range = std::pair{300.0, 540.0},
       .metric_value = "",
       .metric_note = "5 s at 720p · low-confidence planning range",
       .facts = {{"Modes", "Text + image to video", "One checkpoint covers both inputs"},
                 {"Output", "720p · 24 fps", "Official five-second generation example"},
                 {"Official floor", "24 GB VRAM", "With offload at 1280 × 704"}},
       .capabilities = {"Text to video", "Image to video", "720p", "ComfyUI workflows"},
       .compatible_runtimes = {"comfyui"},
       .runtime_status = RuntimeStatus::storage_integrated,
       .runtime_label = "ComfyUI storage",
       .runtime_note = "Vellox manages ComfyUI storage; Wan generation still needs its matching "
                       "workflow, nodes, and runtime components.",
       .quality = 92,
       .speed = 62,
       .range_score = 94,
       .control = 84,
       .profile_scores = {100, 88, 72, 45},
       .warning = std::nullopt},
      {.id = "hunyuan-video-1.5",
       .category = Category::video,
       .name = "HunyuanVideo 1.5",
       .repository = "tencent/HunyuanVideo-1.5",
       .summary = "A high-quality video model whose distilled 480p path with offload fits more "
                  "modest accelerators.",
       .license = "Tencent Hunyuan Community",
       .access = Access::public_,
       .runtime_gib = 14.0,
       .package_gib = 40.0,
       .format = "Diffusers / safetensors",
       .variant_label = "480p distilled + offload",
       .metric_kind = MetricKind::video_seconds,
       .metric_range = std::pair{70.0, 180.0},
       .metric_value = "",
       .metric_note = "distilled 480p clip · backend support varies",
       .facts = {{"Modes", "Text + image to video", "One family, several variants"},
                 {"Memory", "About 14 GiB", "480p distilled with offload"}},
       .capabilities = {"Text to video", "Image to video", "720p", "Super-resolution"},
       .compatible_runtimes = {"comfyui"},
       .runtime_status = RuntimeStatus::storage_integrated,
       .runtime_label = "ComfyUI storage",
       .runtime_note = "Vellox manages ComfyUI storage. The official runtime is CUDA-first, so "
                       "Apple Silicon execution must be confirmed in the chosen workflow.",
       .quality = 98,
       .speed = 78,
       .range_score = 94,
       .control = 91,
       .profile_scores = {88, 100, 82, 35},
       .warning = "The upstream repository contains many complete variants; select only the "
                  "pipeline components required by the intended workflow."},
      {.id = "ltx-video-13b-098-distilled",
       .category = Category::video,
       .name = "LTX-Video 0.9.8 · 13B Distilled",
       .repository = "Lightricks/LTX-Video-0.9.8-13B-distilled",
       .summary = "A distilled 13B video model built for fast image-to-video iteration at high "
                  "resolution.",
       .license = "LTX-Video Open Weights",
       .access = Access::public_,
       .runtime_gib = 24.0,
       .package_gib = 47.0,
       .format = "Diffusers / safetensors",
       .variant_label = "13B distilled BF16",
       .metric_kind = MetricKind::video_seconds,
       .metric_range = std::pair{15.0, 60.0},
       .metric_value = "",
       .metric_note = "5 s clip · low-confidence planning range",
       .facts = {{"Model class", "13B distilled", "BF16 weights"},
                 {"Speed", "Fastest in class", "Low-confidence planning range"}},
       .capabilities = {"Image to video", "Fast iteration", "High resolution", "ComfyUI workflows"},
       .compatible_runtimes = {"comfyui"},
       .runtime_status = RuntimeStatus::storage_integrated,
       .runtime_label = "ComfyUI storage",
       .runtime_note = "Vellox manages ComfyUI storage; LTX generation still needs the official "
                       "workflow and all auxiliary pipeline components.",
       .quality = 91,
       .speed = 100,
       .range_score = 88,
       .control = 84,
       .profile_scores = {94, 92, 100, 38},
       .warning = std::nullopt},
      {.id = "ltx-video-2b-098-fp8",
       .category = Category::video,
       .name = "LTX-Video 0.9.8 · 2B FP8",
       .repository = "Lightricks/LTX-Video",
       .summary = "A small FP8 video checkpoint that brings image-to-video to machines with little "
                  "accelerator memory.",
       .license = "LTX-Video Open Weights",
       .access = Access::public_,
       .runtime_gib = 5.5,
       .package_gib = 6.0,
       .format = "ComfyUI / safetensors",
       .variant_label = "2B distilled FP8",
       .metric_kind = MetricKind::video_seconds,
       .metric_range = std::pair{30.0, 120.0},
       .metric_value = "",
       .metric_note = "5 s clip · workflow-dependent estimate",
       .facts = {{"Model class", "2B distilled", "FP8 weights"},
                 {"Memory", "About 5.5 GiB", "Planning estimate"}},
       .capabilities = {"Image to video", "Low memory", "Fast iteration", "ComfyUI workflows"},
       .compatible_runtimes = {"comfyui"},
       .runtime_status = RuntimeStatus::storage_integrated,
       .runtime_label = "ComfyUI storage",
       .runtime_note = "Vellox manages the checkpoint in ComfyUI storage; generation still needs "
                       "the LTX workflow and its auxiliary components.",
       .quality = 78,
       .speed = 96,
       .range_score = 70,
       .control = 76,
       .profile_scores = {86, 78, 94, 100},
       .warning = std::nullopt},
      {.id = "cogvideox-15-5b",
       .category = Category::video,
       .name = "CogVideoX 1.5 5B",
       .repository = "zai-org/CogVideoX1.5-5B",
       .summary = "A 5B video model with a low-memory INT8 mode for longer clips, at render times "
                  "measured in minutes.",
       .license = "CogVideoX License",
       .access = Access::public_,
       .runtime_gib = 7.0,
       .package_gib = 22.0,
       .format = "Diffusers / safetensors",
       .variant_label = "INT8 + offload",
       .metric_kind = MetricKind::video_seconds,
       .metric_range = std::pair{550.0, 1000.0},
       .metric_value = "",
       .metric_note = "5 s clip · official accelerator timings are measured in minutes",
       .facts = {{"Output", "768p", "Longer clips"},
                 {"Memory", "About 7 GiB", "INT8 with offload"}},
       .capabilities = {"Text to video", "Low-memory mode", "768p", "Longer clips"},
       .compatible_runtimes = {"comfyui"},
       .runtime_status = RuntimeStatus::storage_integrated,
       .runtime_label = "ComfyUI storage",
       .runtime_note = "Vellox manages compatible model storage; a CogVideoX workflow and "
                       "supported backend remain necessary for generation.",
       .quality = 84,
       .speed = 34,
       .range_score = 82,
       .control = 70,
       .profile_scores = {78, 84, 36, 86},
       .warning = std::nullopt},
  };
  // The speed scores in this table fall as the ranges grow: 15 to 60 seconds has 100, 30 to 120
  // has 96, 70 to 180 has 78, 300 to 540 has 62 and 550 to 1000 has 34. They are typed in rather
  // than derived, so a changed range needs its score adjusted by hand to keep that order.
  return rows;
}

// Returns the voice table. Its ranges are realtime multipliers, with the lower bound first as in
// the other tables. The f5-tts range of 0.5 to 1.3 straddles 1.0, so ten seconds of speech may
// take from about 7.7 to 20 seconds, and the model cannot be assumed to keep up with playback.
const std::vector<CreativeModel>& voice_models() {
  // profile_scores are set separately from the general scores and cannot be recalculated from
  // them. chatterbox-nano has speed 100 against 94 for chatterbox-turbo, yet turbo has 100 in the
  // third position and nano 94. Likewise f5-tts has the higher quality, 95 against 94, but the
  // multilingual row leads the second position with 100 against 96. Editing quality or speed
  // therefore leaves the profile ranking untouched.
  static const std::vector<CreativeModel> rows = {
      {.id = "chatterbox-multilingual-v3",
       .category = Category::voice,
       .name = "Chatterbox Multilingual V3",
       .repository = "ResembleAI/chatterbox",
       .summary = "A 500M multilingual TTS and cross-language voice-cloning model with improved "
                  "speaker similarity and built-in output watermarking.",
       .license = "MIT",
       .access = Access::public_,
       .runtime_gib = 6.0,
       .package_gib = 12.9,
       .format = "Chatterbox / safetensors",
       .variant_label = "Multilingual V3",
       .metric_kind = MetricKind::realtime,
       .metric_range = std::pair{1.0, 2.2},
       .metric_value = "",
       .metric_note = "generation speed · modelled range",
       .facts = {{"Languages", "23+", "Includes English, Spanish and Portuguese"},
                 {"Voice cloning", "Yes", "Cross-language reference audio"},
                 {"Watermark", "PerTh embedded", "Designed to survive common edits"}},
       .capabilities = {"TTS", "Voice cloning", "Cross-language cloning", "Emotion control"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "Chatterbox runtime",
       .runtime_note = "Model acquisition is available; Vellox does not yet run Chatterbox.",
       .quality = 94,
       .speed = 68,
       .range_score = 100,
       .control = 92,
       .profile_scores = {100, 100, 58, 35},
       .warning = std::nullopt},
      {.id = "f5-tts",
       .category = Category::voice,
       .name = "F5-TTS",
       .repository = "SWivid/F5-TTS",
       .summary = "An expressive speech model with voice cloning whose official weights are for "
                  "non-commercial use.",
       .license = "CC-BY-NC-4.0",
       .access = Access::public_,
       .runtime_gib = 5.0,
       .package_gib = 6.3,
       .format = "F5-TTS / safetensors",
       .variant_label = "F5-TTS v1 base",
       .metric_kind = MetricKind::realtime,
       .metric_range = std::pair{0.5, 1.3},
       .metric_value = "",
       .metric_note = "generation speed · modelled range",
       .facts = {{"Voice cloning", "Yes", "Short reference audio"},
                 {"License", "Non-commercial", "Review use before publishing"}},
       .capabilities = {"TTS", "Voice cloning", "Expressive speech"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "F5-TTS runtime",
       .runtime_note = "Model acquisition is available; F5-TTS must be installed separately.",
       .quality = 95,
       .speed = 52,
       .range_score = 55,
       .control = 94,
       .profile_scores = {76, 96, 42, 50},
       .warning = "The official weights are licensed for non-commercial use."},
      {.id = "chatterbox-turbo",
       .category = Category::voice,
       .name = "Chatterbox Turbo",
       .repository = "ResembleAI/chatterbox-turbo",
       .summary =
           "A 350M speech model tuned for speed, with voice cloning and paralinguistic tags.",
       .license = "MIT",
       .access = Access::public_,
       .runtime_gib = 4.5,
       .package_gib = 3.8,
       .format = "Chatterbox / safetensors",
       .variant_label = "Turbo 350M",
       .metric_kind = MetricKind::realtime,
       .metric_range = std::pair{2.0, 5.0},
       .metric_value = "",
       .metric_note = "generation speed · modelled range",
       .facts = {{"Model class", "350M", "Turbo variant"},
                 {"Voice cloning", "Yes", "Reference audio"}},
       .capabilities = {"TTS", "Voice cloning", "Paralinguistic tags"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "Chatterbox runtime",
       .runtime_note = "Model acquisition is available; Vellox does not yet run Chatterbox.",
       .quality = 86,
       .speed = 94,
       .range_score = 48,
       .control = 90,
       .profile_scores = {90, 86, 100, 72},
       .warning = std::nullopt},
      {.id = "chatterbox-nano",
       .category = Category::voice,
       .name = "Chatterbox Nano",
       .repository = "ResembleAI/chatterbox-nano",
       .summary = "A 110M speech model small enough for CPU inference, keeping voice cloning and "
                  "paralinguistic tags.",
       .license = "MIT",
       .access = Access::public_,
       .runtime_gib = 3.0,
       .package_gib = 2.8,
       .format = "Chatterbox / safetensors",
       .variant_label = "Nano 110M",
       .metric_kind = MetricKind::realtime,
       .metric_range = std::pair{3.0, 6.0},
       .metric_value = "",
       .metric_note = "3× realtime is documented on an 8-core CPU",
       .facts = {{"Model class", "110M", "Nano variant"},
                 {"CPU", "Supported", "About 3× realtime on 8 cores"}},
       .capabilities = {"TTS", "Voice cloning", "CPU inference", "Paralinguistic tags"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "Chatterbox runtime",
       .runtime_note = "Model acquisition is available; Vellox does not yet run Chatterbox.",
       .quality = 78,
       .speed = 100,
       .range_score = 45,
       .control = 84,
       .profile_scores = {78, 72, 94, 100},
       .warning = std::nullopt},
  };
  // range_score means language coverage here, following the "Languages" label that category_meta
  // gives the range axis for voice. That is why the row listing 23+ languages has 100 and the
  // others lie between 45 and 55. The same field stands for something else in other categories, so
  // it should not be compared across tables.
  return rows;
}

// Returns the music table. No row has a metric_range, so code that orders models by time has
// nothing numeric to use here apart from the speed score. The rows carry either a hardware tier or
// a description of the output length instead.
const std::vector<CreativeModel>& music_models() {
  // The id identifies a row, while the repository does not: ace-step-1.5 and ace-step-1.5-dit-only
  // both name ACE-Step/Ace-Step1.5. They differ in what is used from it, with 10.0 GiB of memory
  // and a 9.4 GiB package for the one with the planner, and 4.0 and 5.1 GiB for the other. A
  // lookup or a download record keyed by repository alone would merge the two.
  static const std::vector<CreativeModel> rows = {
      {.id = "ace-step-1.5",
       .category = Category::music,
       .name = "ACE-Step 1.5",
       .repository = "ACE-Step/Ace-Step1.5",
       .summary = "A full-song music generator with lyrics and reference audio, paired with a 1.7B "
                  "language-model planner.",
       .license = "MIT",
       .access = Access::public_,
       .runtime_gib = 10.0,
       .package_gib = 9.4,
       .format = "ACE-Step / safetensors",
       .variant_label = "Turbo + 1.7B planner",
       .metric_kind = MetricKind::hardware_tier,
       .metric_range = std::nullopt,
       .metric_value = "",
       .metric_note = "Automatic tier based on safe accelerator memory",
       .facts = {{"Duration", "Up to 10 minutes", "Full songs"},
                 {"Planner", "1.7B", "Prompt and lyric planning"}},
       .capabilities = {"Full songs", "Lyrics", "Reference audio", "Editing"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "ACE-Step runtime",
       .runtime_note = "Its runtime supports CUDA, MLX/MPS, ROCm, Intel XPU, and CPU.",
       .quality = 94,
       .speed = 94,
       .range_score = 100,
       .control = 96,
       .profile_scores = {100, 92, 90, 66},
       .warning = std::nullopt},
      {.id = "ace-step-1.5-xl",
       .category = Category::music,
       .name = "ACE-Step 1.5 XL Turbo",
       .repository = "ACE-Step/acestep-v15-xl-turbo",
       .summary =
           "The XL tier of the ACE-Step music generator, trading memory for the best song quality.",
       .license = "MIT",
       .access = Access::public_,
       .runtime_gib = 24.0,
       .package_gib = 18.6,
       .format = "ACE-Step / safetensors",
       .variant_label = "XL Turbo",
       .metric_kind = MetricKind::hardware_tier,
       .metric_range = std::nullopt,
       .metric_value = "",
       .metric_note = "Best paired with the 1.7B or 4B planner",
       .facts = {{"Tier", "XL Turbo", "Highest quality"},
                 {"Memory", "About 24 GiB", "Planning estimate"}},
       .capabilities = {"Full songs", "Lyrics", "Reference audio", "XL quality"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "ACE-Step runtime",
       .runtime_note =
           "The XL tier needs the separate ACE-Step engine and substantially more memory.",
       .quality = 100,
       .speed = 76,
       .range_score = 100,
       .control = 98,
       .profile_scores = {82, 100, 68, 18},
       .warning = std::nullopt},
      {.id = "ace-step-1.5-dit-only",
       .category = Category::music,
       .name = "ACE-Step 1.5 · DiT only",
       .repository = "ACE-Step/Ace-Step1.5",
       .summary =
           "The same ACE-Step music generator without its language-model planner, preserving "
           "full-song synthesis on devices with roughly 4 GB of accelerator memory.",
       .license = "MIT",
       .access = Access::public_,
       .runtime_gib = 4.0,
       .package_gib = 5.1,
       .format = "ACE-Step / safetensors",
       .variant_label = "2B Turbo · DiT only",
       .metric_kind = MetricKind::hardware_tier,
       .metric_range = std::nullopt,
       .metric_value = "DiT-only tier",
       .metric_note = "Official minimum-memory configuration",
       .facts = {{"Duration", "Up to 10 minutes", "Prompt planning is reduced"},
                 {"Memory floor", "About 4 GB", "Official DiT-only tier"},
                 {"Trade-off", "No LM planner", "Simpler prompt interpretation"}},
       .capabilities = {"Full songs", "Low memory", "Reference audio"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "ACE-Step runtime",
       .runtime_note = "The engine must be configured explicitly in DiT-only mode.",
       .quality = 84,
       .speed = 92,
       .range_score = 88,
       .control = 72,
       .profile_scores = {88, 74, 96, 98},
       .warning = std::nullopt},
      {.id = "musicgen-small",
       .category = Category::music,
       .name = "MusicGen Small",
       .repository = "facebook/musicgen-small",
       .summary =
           "A small text-to-music model for short clips and sketches that runs in little memory.",
       .license = "CC-BY-NC-4.0",
       .access = Access::public_,
       .runtime_gib = 4.5,
       .package_gib = 5.4,
       .format = "Transformers / safetensors",
       .variant_label = "300M",
       .metric_kind = MetricKind::duration,
       .metric_range = std::nullopt,
       .metric_value = "Short clips",
       .metric_note = "Best for sketches, loops, and instrumental ideas",
       .facts = {{"Model class", "300M", "Transformers"},
                 {"License", "Non-commercial", "Review use before publishing"}},
       .capabilities = {"Text to music", "Short clips", "Low memory"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "Transformers runtime",
       .runtime_note = "Model acquisition is available; Transformers audio generation is external.",
       .quality = 70,
       .speed = 76,
       .range_score = 42,
       .control = 55,
       .profile_scores = {68, 60, 74, 100},
       .warning = "The official weights are licensed for non-commercial use."},
      {.id = "stable-audio-3-small-music",
       .category = Category::music,
       .name = "Stable Audio 3 Small Music",
       .repository = "stabilityai/stable-audio-3-small-music",
       .summary = "A small music model for generation, continuation and targeted editing behind a "
                  "gated repository.",
       .license = "Stability AI Community",
       .access = Access::gated,
       .runtime_gib = 6.0,
       .package_gib = 4.8,
       .format = "Stable Audio 3 / safetensors",
       .variant_label = "Small Music 0.6B",
       .metric_kind = MetricKind::duration,
       .metric_range = std::nullopt,
       .metric_value = "Variable length",
       .metric_note = "Music generation, continuation, and targeted editing",
       .facts = {{"Model class", "0.6B", "Small Music"},
                 {"Access", "Gated", "Accept the community license first"}},
       .capabilities = {"Text to music", "Music editing", "Continuation", "Fast generation"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "Stable Audio 3 runtime",
       .runtime_note = "The external runtime and gated repository both require manual setup.",
       .quality = 88,
       .speed = 98,
       .range_score = 86,
       .control = 92,
       .profile_scores = {90, 88, 100, 88},
       .warning = "Hugging Face access and the Stability AI Community license must be accepted."},
  };
  // The lightest row by memory is not the leader of the lightweight profile: musicgen-small has
  // 100 at 4.5 GiB, while the DiT-only row has 98 at 4.0 GiB. The last profile score is a
  // judgement stored with the row, not a ranking by runtime_gib.
  return rows;
}

// Returns the audio table, which puts unlike tasks side by side: sound effects, video-to-audio and
// speech restoration. Since the metric text describes a different thing from row to row, such as a
// length, a sample rate or synchronisation, the rows cannot be ordered by it.
const std::vector<CreativeModel>& audio_models() {
  // The gated rows here and in the other tables each have a warning that access must be accepted,
  // and the CC-BY-NC-4.0 rows each have one about non-commercial use. The two "PyTorch checkpoint"
  // rows warn that the network facade does not handle them as a complete automatic target. Nothing
  // derives a warning from access, license or format, so a new row of these kinds needs its text
  // written out.
  static const std::vector<CreativeModel> rows = {
      {.id = "stable-audio-3-small-sfx",
       .category = Category::audio,
       .name = "Stable Audio 3 Small SFX",
       .repository = "stabilityai/stable-audio-3-small-sfx",
       .summary = "A small sound-effects model for foley, ambience, inpainting and continuation "
                  "behind a gated repository.",
       .license = "Stability AI Community",
       .access = Access::gated,
       .runtime_gib = 6.0,
       .package_gib = 4.8,
       .format = "Stable Audio 3 / safetensors",
       .variant_label = "Small SFX 0.6B",
       .metric_kind = MetricKind::duration,
       .metric_range = std::nullopt,
       .metric_value = "Variable length",
       .metric_note = "Sound effects, inpainting, and continuation",
       .facts = {{"Model class", "0.6B", "Small SFX"},
                 {"Access", "Gated", "Accept the community license first"}},
       .capabilities = {"Sound effects", "Foley", "Ambience", "Audio editing"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "Stable Audio 3 runtime",
       .runtime_note = "Vellox can acquire the weights; generation needs Stable Audio 3.",
       .quality = 94,
       .speed = 96,
       .range_score = 88,
       .control = 96,
       .profile_scores = {100, 88, 82, 84},
       .warning = "Hugging Face access and the Stability AI Community license must be accepted."},
      {.id = "stable-audio-3-medium",
       .category = Category::audio,
       .name = "Stable Audio 3 Medium",
       .repository = "stabilityai/stable-audio-3-medium",
       .summary = "A 2B audio model for long-form sound design, inpainting and continuation of "
                  "several minutes.",
       .license = "Stability AI Community",
       .access = Access::gated,
       .runtime_gib = 12.0,
       .package_gib = 9.5,
       .format = "Stable Audio 3 / safetensors",
       .variant_label = "Medium 2B",
       .metric_kind = MetricKind::duration,
       .metric_range = std::nullopt,
       .metric_value = "Several minutes",
       .metric_note = "Variable-length generation and editing",
       .facts = {{"Model class", "2B", "Medium"},
                 {"Duration", "Several minutes", "Variable length"}},
       .capabilities = {"Sound design", "Long-form audio", "Inpainting", "Continuation"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "Stable Audio 3 runtime",
       .runtime_note = "Vellox can acquire the weights; generation needs Stable Audio 3.",
       .quality = 100,
       .speed = 82,
       .range_score = 100,
       .control = 98,
       .profile_scores = {90, 100, 84, 48},
       .warning = "Hugging Face access and the Stability AI Community license must be accepted."},
      {.id = "mmaudio-small-44k",
       .category = Category::audio,
       .name = "MMAudio Small 44k",
       .repository = "hkchengrex/MMAudio",
       .summary = "A specialist video-to-audio model that generates synchronized sound from "
                  "picture and text, useful for giving silent clips a coherent soundtrack.",
       .license = "CC-BY-NC-4.0",
       .access = Access::public_,
       .runtime_gib = 6.0,
       .package_gib = 3.2,
       .format = "PyTorch checkpoint",
       .variant_label = "Small 44 kHz",
       .metric_kind = MetricKind::duration,
       .metric_range = std::nullopt,
       .metric_value = "Synced to video",
       .metric_note = "Visual and text-conditioned sound generation",
       .facts = {{"Input", "Video + optional text", "Temporal synchronization is the core task"},
                 {"Output", "44 kHz audio", "Small official checkpoint"},
                 {"License", "Non-commercial", "Review use before publishing"}},
       .capabilities = {"Video to audio", "Synchronized sound", "Foley", "44 kHz output"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "MMAudio runtime",
       .runtime_note = "The official repository needs its own code and supporting checkpoints.",
       .quality = 90,
       .speed = 72,
       .range_score = 68,
       .control = 88,
       .profile_scores = {82, 84, 100, 56},
       .warning = "The official weights are non-commercial and are not exposed as a complete "
                  "supported pipeline by the current network facade."},
      {.id = "stable-audio-open-small",
       .category = Category::audio,
       .name = "Stable Audio Open Small",
       .repository = "stabilityai/stable-audio-open-small",
       .summary = "A compact stereo audio model for sound effects and field recordings that also "
                  "runs on Arm CPUs.",
       .license = "Stability AI Community",
       .access = Access::gated,
       .runtime_gib = 4.5,
       .package_gib = 3.5,
       .format = "Stable Audio / safetensors",
       .variant_label = "Small 0.5B",
       .metric_kind = MetricKind::duration,
       .metric_range = std::nullopt,
       .metric_value = "Up to 11 s",
       .metric_note = "Stereo 44.1 kHz · eight-step generation",
       .facts = {{"Output", "Up to 11 s", "Stereo 44.1 kHz"},
                 {"Steps", "8", "Eight-step generation"}},
       .capabilities = {"Sound effects", "Field recordings", "Low memory", "Arm CPU"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "Stable Audio Tools",
       .runtime_note = "The compact model still needs the separate Stable Audio runtime.",
       .quality = 82,
       .speed = 100,
       .range_score = 42,
       .control = 76,
       .profile_scores = {86, 74, 76, 100},
       .warning = "Hugging Face access and the Stability AI Community license must be accepted."},
      {.id = "resemble-enhance",
       .category = Category::audio,
       .name = "Resemble Enhance",
       .repository = "ResembleAI/resemble-enhance",
       .summary = "A speech restoration model that denoises recordings and extends their bandwidth "
                  "to 44.1 kHz.",
       .license = "MIT",
       .access = Access::public_,
       .runtime_gib = 4.0,
       .package_gib = 1.5,
       .format = "PyTorch checkpoint",
       .variant_label = "Enhancer + denoiser",
       .metric_kind = MetricKind::duration,
       .metric_range = std::nullopt,
       .metric_value = "44.1 kHz speech",
       .metric_note = "Restoration and bandwidth extension",
       .facts = {{"Task", "Restoration", "Enhancer + denoiser"},
                 {"Output", "44.1 kHz speech", "Bandwidth extension"}},
       .capabilities = {"Speech restoration", "Denoising", "Bandwidth extension"},
       .compatible_runtimes = {},
       .runtime_status = RuntimeStatus::external,
       .runtime_label = "Resemble Enhance runtime",
       .runtime_note =
           "The official repository needs its own Python runtime and checkpoint loader.",
       .quality = 92,
       .speed = 74,
       .range_score = 36,
       .control = 72,
       .profile_scores = {78, 90, 72, 82},
       .warning = "The current network facade can inspect the repository but does not identify its "
                  "checkpoint format as an automatic acquisition target."},
  };
  // The third profile score has another meaning in this table, because category_meta names that
  // profile "specialist" with the label "Synced video". mmaudio-small-44k therefore has 100 there
  // with a speed of 72, while stable-audio-open-small has only 76 with a speed of 100. Treating
  // the third position as "fastest" for all categories would rank these rows wrongly.
  return rows;
}

// Selects the table for a category and passes its reference on, so models_of(Category::video) and
// video_models() give the same object. Only the requested table is built; the others stay
// unconstructed until something asks for them. In each table exactly one row holds 100 in each of
// the four profile_scores positions, so adding, removing or rescoring a row can leave a profile
// with a tie or without a full score.
const std::vector<CreativeModel>& models_of(Category category) {
  switch (category) {
    case Category::image:
      return image_models();
    case Category::video:
      return video_models();
    case Category::voice:
      return voice_models();
    case Category::music:
      return music_models();
    case Category::audio:
      return audio_models();
  }
  // An unknown category is an error rather than an empty list, so a caller can tell a bad value
  // from a category without rows. Callers that turn outside input into a Category must validate it
  // first or be ready for this exception.
  throw std::invalid_argument("unknown creative model category");
}

// Returns the display settings that go with the rows from models_of. Two links hold them together.
// There are four profiles for the four profile_scores of a row, and the scores follow the order of
// the profiles. The radar ids quality, speed, range and control correspond to the row's score
// fields, with range standing for range_score. The memory_headroom axis has no stored score in the
// rows, so its value cannot be copied from one.
const CategoryMeta& category_meta(Category category) {
  // The order of the profiles matters, not just their ids. In the image rows qwen-image, with the
  // top quality of 97, has its 100 in the second position, sdxl-lightning, with the top speed of
  // 98, in the third, and ssd-1b, with the lowest memory figure, in the fourth. Reordering this
  // list without reordering the scores in each row would attach them to the wrong profiles. Like
  // the four settings below, this object is built on the first call to category_meta, whichever
  // category was requested.
  static const CategoryMeta image{
      .label = "Image",
      .description =
          "Generate and edit images with comparisons built around 1024-pixel latency, memory, "
          "prompt fidelity, and ComfyUI readiness.",
      .profiles = {{"balanced", "Balanced"},
                   {"quality", "Best quality"},
                   {"fastest", "Fastest"},
                   {"lightweight", "Lightweight"}},
      .radar = {{"quality", "Quality"},
                {"speed", "Speed"},
                {"memory_headroom", "Memory fit"},
                {"range", "Prompting"},
                {"control", "Versatility"}},
      .notice =
          "Seconds per image are low-confidence planning ranges for 1024 × 1024 output, not a "
          "device benchmark. Steps, workflow components, offload, and runtime versions matter.",
      .safety_notice = std::nullopt};
  // The ids match those of the image settings and only the wording differs: the quality axis is
  // shown as "Motion" and range as "Resolution". Logic should compare ids, because labels change
  // between categories. The notice is needed because the clip ranges come with different
  // resolutions and settings and would otherwise read as measurements.
  static const CategoryMeta video{
      .label = "Video",
      .description =
          "Compare text-to-video and image-to-video models by clip latency, motion quality, "
          "resolution, memory, and workflow readiness.",
      .profiles = {{"balanced", "Balanced"},
                   {"quality", "Best quality"},
                   {"fastest", "Fastest iteration"},
                   {"lightweight", "Lightweight"}},
      .radar = {{"quality", "Motion"},
                {"speed", "Speed"},
                {"memory_headroom", "Memory fit"},
                {"range", "Resolution"},
                {"control", "Control"}},
      .notice =
          "Clip times are low-confidence planning ranges, not a benchmark on this device. "
          "Resolution, frame count, offload, workflow components, and backend support can change "
          "render time substantially.",
      .safety_notice = std::nullopt};
  // The profile labels depart furthest from their ids here: "balanced" is shown as "Multilingual"
  // and "quality" as "Expressive cloning". This is the only category with a safety_notice, because
  // its rows include voice cloning; the other four leave the optional unset, so it must be tested
  // before it is shown. The exception named in the notice, a stated device result, fits
  // chatterbox-nano, whose metric_note cites 3× realtime on an 8-core CPU.
  static const CategoryMeta voice{
      .label = "Voice",
      .description =
          "Compare local TTS by naturalness, latency, languages, voice cloning, controls, and "
          "whether generated audio is watermarked.",
      .profiles = {{"balanced", "Multilingual"},
                   {"quality", "Expressive cloning"},
                   {"fastest", "Fastest"},
                   {"lightweight", "Lightweight"}},
      .radar = {{"quality", "Naturalness"},
                {"speed", "Speed"},
                {"memory_headroom", "Memory fit"},
                {"range", "Languages"},
                {"control", "Control"}},
      .notice =
          "Realtime multipliers are planning ranges unless a model card states a device result. "
          "Vellox can acquire these weights but does not yet provide a TTS engine.",
      .safety_notice =
          "Clone only a voice you own or have explicit permission to use. Keep consent and "
          "watermark information attached to generated media."};
  // The range axis is labelled "Duration", which gives range_score its meaning for music: the
  // ACE-Step row for songs of up to 10 minutes has 100, and musicgen-small, meant for short clips,
  // has 42. The notice says that runtimes are not integrated, in line with the external status of
  // the music rows; if one of them changes status, this text has to change too.
  static const CategoryMeta music{
      .label = "Music",
      .description =
          "Find models built for songs, lyrics, instrumental composition, covers, and music "
          "editing without mixing them with foley or generic sound effects.",
      .profiles = {{"balanced", "Balanced"},
                   {"quality", "Studio quality"},
                   {"fastest", "Fastest"},
                   {"lightweight", "Lightweight"}},
      .radar = {{"quality", "Quality"},
                {"speed", "Speed"},
                {"memory_headroom", "Memory fit"},
                {"range", "Duration"},
                {"control", "Control"}},
      .notice =
          "Hardware tiers and duration describe supported configurations, not measured render "
          "time. Music runtimes are not yet integrated into Vellox.",
      .safety_notice = std::nullopt};
  // The third profile is "specialist" instead of "fastest", so code must not expect the same four
  // ids in each category. A lookup of "fastest" finds nothing here, and a profile choice carried
  // over from another category needs a fallback. The mention of manual review in the notice refers
  // to rows such as mmaudio-small-44k and resemble-enhance, whose warnings explain their
  // checkpoint packaging.
  static const CategoryMeta audio{
      .label = "Audio",
      .description =
          "Discover sound-effects, video-to-audio, restoration, denoising, and audio-editing "
          "models using comparisons that do not assume the output is music or speech.",
      .profiles = {{"balanced", "Sound effects"},
                   {"quality", "Long-form + editing"},
                   {"specialist", "Synced video"},
                   {"lightweight", "Lightweight"}},
      .radar = {{"quality", "Fidelity"},
                {"speed", "Speed"},
                {"memory_headroom", "Memory fit"},
                {"range", "Duration"},
                {"control", "Editing"}},
      .notice =
          "Output length describes supported use, not render time. These repositories need an "
          "additional inference runtime; incompatible checkpoint packaging is marked for manual "
          "review rather than presented as one-click runnable.",
      .safety_notice = std::nullopt};
  // The five settings above are initialised before this switch runs, so even a call that ends in
  // the exception has built them all. Later calls reuse them, and the returned references stay
  // valid until static destruction at exit. The unqualified names in the return statements are the
  // local statics, while the case labels are the enumerators of Category.
  switch (category) {
    case Category::image:
      return image;
    case Category::video:
      return video;
    case Category::voice:
      return voice;
    case Category::music:
      return music;
    case Category::audio:
      return audio;
  }
  // Uses the same exception type and message as category_id and models_of, so one handler can
  // cover an unknown category whichever of the three meets it first. The message does not contain
  // the offending value; a caller that wants it in a log has to add it.
  throw std::invalid_argument("unknown creative model category");
}

}  // namespace vellox::console::creative_model_discovery
