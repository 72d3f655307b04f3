// The Model Lab's built-in test packs and capability groups: fixed program data, shown to the
// user verbatim.
#include "base/json.hpp"
#include "vellox/console/model_lab/model_lab.hpp"

namespace vellox::console::model_lab {
namespace {

using base::Json;
using base::JsonArray;
using base::JsonObject;

// Builds a JSON array of strings in the order given, for the criteria and inputs lists in the
// table below. The finished array is passed to Json as an rvalue, so its elements need not be
// copied. An empty list would give an empty array.
Json texts(std::initializer_list<const char*> values) {
  JsonArray out;
  for (const char* value : values) out.emplace_back(value);
  return Json(std::move(out));
}

}  // namespace

// The table is built on the first call and shared from then on. C++ runs the initialiser of a
// function-local static once even when several threads arrive together, so callers need no lock
// for it. The reference stays valid until statics are destroyed at program exit. The array is
// const, so a caller that wants to adapt a pack has to work on its own copy.
const base::JsonArray& test_packs() {
  // Tests address packs by position and expect 25 of them, so the order matters. Entry 0 is the
  // conversation pack. Entries 1 to 12 hold two packs each for code, writing, image, voice, music
  // and video, and entries 13 to 24 hold two more each in the same order: 1 + 12 + 12 = 25. A pack
  // inserted in the middle shifts the positions after it.
  static const JsonArray packs = [] {
    // Packs share fourteen keys, id through runner, and two voice packs add inputs as a fifteenth.
    // The capability has to match a group id from capabilities(), and the modality that group's
    // output: text for code, audio for voice. Mode is guided or benchmark, effort is light, medium
    // or heavy, and tier is quick, revealing, stress or classic. Tier doesn't fix effort, so both
    // have to be set.
    JsonArray out;
    // The one pack with a single criterion, which repeats expected_output word for word; the
    // catalog test expects one here and four in the other packs. The prompt has 34 code points: 28
    // letters, five spaces and the full stop. The runner text.generate doesn't name a backend:
    // when the route test runs this pack, the record shows ollama.generate as the runner that did
    // the work.
    out.push_back(
        Json(JsonObject{{"id", Json("conversation-brief")},
                        {"version", Json(1)},
                        {"capability", Json("conversation")},
                        {"modality", Json("text")},
                        {"mode", Json("guided")},
                        {"tier", Json("quick")},
                        {"effort", Json("light")},
                        {"provenance", Json("Conversation")},
                        {"title", Json("Conversation")},
                        {"summary", Json("Ask a question or give an instruction.")},
                        {"prompt", Json("Explain a rainbow in one sentence.")},
                        {"expected_output", Json("A clear, direct answer to your request.")},
                        {"criteria", texts({"A clear, direct answer to your request."})},
                        {"runner", Json("text.generate")}}));
    // Adjacent string literals are joined with nothing in between, so each piece of a split prompt
    // ends with the blank that belongs before the next word. The five pieces here have 72, 71, 74,
    // 74 and 61 characters, 352 in total, as the catalog test expects. Without the blank after
    // "code" the prompt would read "codeblock" and count 351.
    out.push_back(Json(JsonObject{
        {"id", Json("code-single-file-tool")},
        {"version", Json(1)},
        {"capability", Json("code")},
        {"modality", Json("text")},
        {"mode", Json("guided")},
        {"tier", Json("stress")},
        {"effort", Json("heavy")},
        {"provenance", Json("Original Lab challenge")},
        {"title", Json("Build a single-file tool")},
        {"summary",
         Json("Tests product thinking, UI structure, accessibility, and runnable code at once.")},
        {"prompt", Json("Create a complete single-file HTML focus timer. Use only HTML, CSS, and "
                        "vanilla JavaScript in one response. It must support 25/5 minute modes, "
                        "start, pause, reset, keyboard controls, a visible progress indicator, and "
                        "an accessible status message. Return the finished file in one fenced code "
                        "block, followed by at most five concise implementation notes.")},
        {"expected_output", Json("One runnable HTML document plus short implementation notes.")},
        {"criteria",
         texts({"Runs without external dependencies", "Meets every requested interaction",
                "Uses accessible labels, focus, and status semantics",
                "Keeps the implementation understandable"})},
        {"runner", Json("text.generate")}}));
    // The Python function is the material to be diagnosed, so its two problems have to stay in. A
    // list such as [1] can't be a dictionary key and raises an error. In [True, 1] the two values
    // are equal to Python, so they share one key with a count of 2, and the function returns None
    // although the types differ. Line breaks and indentation are part of the 438 code points that
    // the test expects.
    out.push_back(Json(JsonObject{
        {"id", Json("code-debug-python")},
        {"version", Json(1)},
        {"capability", Json("code")},
        {"modality", Json("text")},
        {"mode", Json("benchmark")},
        {"tier", Json("revealing")},
        {"effort", Json("medium")},
        {"provenance", Json("Diagnostic coding test")},
        {"title", Json("Debug a subtle Python failure")},
        {"summary",
         Json("Measures diagnosis, correctness, edge-case coverage, and explanation quality.")},
        {"prompt",
         Json("The function below must return the first unique item while preserving order, but it "
              "fails for unhashable values and can confuse bool with int. Diagnose both problems, "
              "then write a corrected implementation for Python 3.11 with focused pytest tests "
              "that cover them. Use no outside packages.\n\ndef first_unique(values):\n    counts "
              "= {value: values.count(value) for value in values}\n    return next((v for v in "
              "values if counts[v] == 1), None)")},
        {"expected_output",
         Json("Diagnosis, corrected implementation, and runnable pytest tests.")},
        {"criteria", texts({"Handles nested unhashable values",
                            "Distinguishes values whose equality hides a type difference",
                            "Preserves input order", "Tests the failure modes explicitly"})},
        {"runner", Json("text.generate")}}));
    // The range of 650 to 800 words stands in the prompt and again in expected_output, so both
    // change together; the criteria don't repeat it. The ban on naming the cause of the silence is
    // what the second criterion judges, and the closing action is what the fourth judges.
    out.push_back(Json(JsonObject{
        {"id", Json("writing-scene")},
        {"version", Json(1)},
        {"capability", Json("writing")},
        {"modality", Json("text")},
        {"mode", Json("guided")},
        {"tier", Json("stress")},
        {"effort", Json("heavy")},
        {"provenance", Json("Creative-writing eval inspired")},
        {"title", Json("Write a scene with a distinct voice")},
        {"summary", Json("Tests atmosphere, character voice, restraint, and narrative control.")},
        {"prompt",
         Json(
             "Write a 650-800 word literary scene set in a nearly empty coastal train station at "
             "dawn. Two siblings meet after twelve years apart. Neither may directly mention why "
             "they stopped speaking. Give them clearly different voices, use one recurring "
             "physical detail, avoid melodrama, and end on an action rather than an explanation.")},
        {"expected_output", Json("A polished scene between 650 and 800 words.")},
        {"criteria",
         texts({"Characters sound recognizably different",
                "The conflict remains implicit but legible", "The recurring detail changes meaning",
                "The ending resolves through action"})},
        {"runner", Json("text.generate")}}));
    // The 180-word target appears three times: in the prompt, in expected_output and in the first
    // criterion. The required phrases and forbidden words are listed in the prompt, and the second
    // criterion just refers to them. Effort is light here, whereas the other revealing packs are
    // medium.
    out.push_back(Json(JsonObject{
        {"id", Json("writing-constrained-brief")},
        {"version", Json(1)},
        {"capability", Json("writing")},
        {"modality", Json("text")},
        {"mode", Json("benchmark")},
        {"tier", Json("revealing")},
        {"effort", Json("light")},
        {"provenance", Json("IFEval inspired")},
        {"title", Json("Follow a constrained editorial brief")},
        {"summary", Json("Measures instruction following without sacrificing clarity or tone.")},
        {"prompt",
         Json("Write a product announcement of exactly 180 words for a privacy-first local AI "
              "workspace. Address curious non-technical users. Include the phrases 'runs on your "
              "machine' and 'compare the evidence' exactly once each. Use one heading, two short "
              "paragraphs, and three bullet points. Do not use the words revolutionary, seamless, "
              "unlock, magic, or game-changing.")},
        {"expected_output",
         Json("An exactly 180-word announcement satisfying every lexical constraint.")},
        {"criteria",
         texts({"Exactly 180 words", "All required phrases and forbidden-word constraints hold",
                "Requested structure is exact", "Remains natural and useful"})},
        {"runner", Json("text.generate")}}));
    // The one pack at version 2; the others are at 1. The version check in the catalog test
    // doesn't reach it, because that covers text packs and this one goes to comfyui.generate. The
    // four panels are the front view, the rear ports, the top detail and the desk. The number four
    // is also in the summary, expected_output and criteria, so a fifth view would touch them all.
    out.push_back(Json(JsonObject{
        {"id", Json("image-product-editorial")},
        {"version", Json(2)},
        {"capability", Json("image")},
        {"modality", Json("image")},
        {"mode", Json("guided")},
        {"tier", Json("stress")},
        {"effort", Json("heavy")},
        {"provenance", Json("Consistency challenge")},
        {"title", Json("Keep one product consistent")},
        {"summary",
         Json("Tests identity, materials, camera changes, and continuity across four panels.")},
        {"prompt",
         Json("Create a clean four-panel contact sheet showing the same compact matte-black local "
              "AI workstation in every panel: front three-quarter view, rear ports, top detail, "
              "and the product on a pale travertine desk. Preserve its exact proportions, one "
              "translucent mint acrylic accent, port layout, materials, and soft overcast lighting "
              "across all four panels. No text, logos, hands, extra devices, or design changes.")},
        {"expected_output", Json("One four-panel image with a recognizably identical product.")},
        {"criteria", texts({"Product geometry is identical across all four panels",
                            "Ports, materials, and mint accent remain consistent",
                            "Each requested viewpoint is present", "No unwanted text or logos"})},
        {"runner", Json("comfyui.generate")}}));
    // The route test runs this pack with an installed Ollama model and gets 409,
    // model_lab_runner_unavailable: the runner named here decides, not the model in the request.
    // The brief can be judged by counting, with three cups in fixed corners and one teaspoon below
    // them.
    out.push_back(Json(JsonObject{
        {"id", Json("image-spatial-brief")},
        {"version", Json(1)},
        {"capability", Json("image")},
        {"modality", Json("image")},
        {"mode", Json("benchmark")},
        {"tier", Json("revealing")},
        {"effort", Json("medium")},
        {"provenance", Json("GenEval inspired")},
        {"title", Json("Follow a spatial image brief")},
        {"summary",
         Json("Measures object counting, placement, lighting, and negative constraints.")},
        {"prompt",
         Json("A top-down photograph of exactly three ceramic cups arranged as a triangle on a "
              "dark oak table: cobalt cup at the top, white cup bottom-left, amber cup "
              "bottom-right. One silver teaspoon lies horizontally below them. Morning light "
              "enters from the right. No other tableware, no hands, no text. Square image.")},
        {"expected_output", Json("One square image with exact objects and spatial relationships.")},
        {"criteria",
         texts({"Exact object count and colors", "Correct triangular placement",
                "Light direction is consistent", "Negative constraints are respected"})},
        {"runner", Json("comfyui.generate")}}));
    // The prompt speaks of a supplied passage that it doesn't contain, so inputs names the script
    // as something to be provided. Packs that need nothing extra leave the key out, and a reader
    // has to allow for that. The three phases in the second criterion are the measured opening,
    // the urgent middle and the quiet finish.
    out.push_back(Json(JsonObject{
        {"id", Json("voice-emotional-read")},
        {"version", Json(1)},
        {"capability", Json("voice")},
        {"modality", Json("audio")},
        {"mode", Json("guided")},
        {"tier", Json("revealing")},
        {"effort", Json("medium")},
        {"provenance", Json("EmergentTTS-Eval inspired")},
        {"title", Json("Direct an emotional voice read")},
        {"summary",
         Json("Tests intelligibility, pacing, emotional direction, and audio cleanliness.")},
        {"prompt",
         Json("Read the supplied 45-second passage in a warm, intimate documentary voice. Begin "
              "measured and curious, add restrained urgency in the middle, then finish quietly "
              "with a short pause before the final sentence. Do not add music or sound effects.")},
        {"expected_output", Json("A clean spoken-word audio file following the direction.")},
        {"criteria",
         texts({"Words remain intelligible", "Pacing follows the three requested phases",
                "No clipping, artifacts, music, or added effects",
                "Emotion changes without exaggeration"})},
        {"runner", Json("voice.generate")},
        {"inputs", texts({"script"})}}));
    // The one pack on voice.clone, although its capability group names voice.generate, so the
    // runner has to be taken from the pack and not from the group. It needs two inputs, and the
    // name of the second carries the consent condition that the first criterion states in words.
    // The catalog test reads this entry, index 8, to check that inputs is the last key.
    out.push_back(Json(JsonObject{
        {"id", Json("voice-reference-match")},
        {"version", Json(1)},
        {"capability", Json("voice")},
        {"modality", Json("audio")},
        {"mode", Json("benchmark")},
        {"tier", Json("stress")},
        {"effort", Json("heavy")},
        {"provenance", Json("Consented voice-match test")},
        {"title", Json("Match a consented reference voice")},
        {"summary",
         Json("Measures speaker similarity and prosody while making consent an explicit input.")},
        {"prompt", Json("Using the supplied consented reference recording, read the evaluation "
                        "script with neutral pacing and no added emotion. Preserve the reference "
                        "speaker's timbre and cadence without reproducing background noise.")},
        {"expected_output", Json("A clean voice-match sample for an authorized reference.")},
        {"criteria", texts({"Reference consent is confirmed before execution",
                            "Speaker character remains consistent",
                            "Script pronunciation is accurate", "Reference noise is not copied"})},
        {"runner", Json("voice.clone")},
        {"inputs", texts({"script", "consented_reference_audio"})}}));
    // At 92 BPM a beat lasts 60 / 92, about 0.65 s, so 35 seconds hold about 54 beats and the lift
    // at 22 seconds falls near beat 34. The third criterion says "the requested point", so moving
    // the lift means editing the prompt alone, while a new length also changes expected_output.
    out.push_back(Json(JsonObject{
        {"id", Json("music-product-theme")},
        {"version", Json(1)},
        {"capability", Json("music")},
        {"modality", Json("audio")},
        {"mode", Json("guided")},
        {"tier", Json("revealing")},
        {"effort", Json("medium")},
        {"provenance", Json("MusicGen prompt practice")},
        {"title", Json("Compose a short product theme")},
        {"summary", Json("Tests musical structure, timbre, dynamics, and brief adherence.")},
        {"prompt",
         Json(
             "Compose a 35-second instrumental theme for a thoughtful local technology product: 92 "
             "BPM, restrained analog pulse, felt piano motif, soft granular texture, subtle lift "
             "at 22 seconds, and a resolved ending. No vocals, no imitation of a named artist.")},
        {"expected_output", Json("A 35-second stereo instrumental with a resolved ending.")},
        {"criteria",
         texts({"Duration and tempo feel intentional", "Motif is recognizable but not repetitive",
                "Lift occurs near the requested point",
                "Ending resolves rather than fading abruptly"})},
        {"runner", Json("music.generate")}}));
    // The criteria refer to the section order, the tempo and the tonal center without repeating
    // 110 BPM or D minor, so those values are kept in the prompt alone. The order to listen for is
    // sparse intro, main section, breakdown without drums, final return.
    out.push_back(Json(JsonObject{
        {"id", Json("music-structural-brief")},
        {"version", Json(1)},
        {"capability", Json("music")},
        {"modality", Json("audio")},
        {"mode", Json("benchmark")},
        {"tier", Json("stress")},
        {"effort", Json("heavy")},
        {"provenance", Json("Structured music evaluation")},
        {"title", Json("Follow a structural music brief")},
        {"summary",
         Json("Measures timing, instrumentation, transitions, and negative constraints.")},
        {"prompt", Json("Generate a 60-second instrumental cue at 110 BPM: eight-bar sparse intro, "
                        "sixteen-bar main section with bass and dry percussion, eight-bar "
                        "breakdown without drums, then a final return. Use D minor. No vocals, "
                        "risers, orchestral strings, or abrupt cutoff.")},
        {"expected_output", Json("A 60-second cue whose sections and exclusions are audible.")},
        {"criteria",
         texts({"Requested section order is audible", "Tempo and tonal center remain stable",
                "Instrument exclusions hold", "Transitions and final cadence are clean"})},
        {"runner", Json("music.generate")}}));
    // The eight seconds and the 16:9 format are stated in the prompt and in expected_output and
    // have to agree. Direction matters as well: the shot begins on the power light and pulls back
    // to the desk and window, so a move inwards would not meet the brief.
    out.push_back(Json(JsonObject{
        {"id", Json("video-camera-move")},
        {"version", Json(1)},
        {"capability", Json("video")},
        {"modality", Json("video")},
        {"mode", Json("guided")},
        {"tier", Json("revealing")},
        {"effort", Json("medium")},
        {"provenance", Json("VBench inspired")},
        {"title", Json("Direct a controlled camera move")},
        {"summary",
         Json("Tests temporal consistency, camera control, lighting, and scene restraint.")},
        {"prompt", Json("Eight-second cinematic shot of a compact workstation in a quiet studio at "
                        "blue hour. Begin on a close detail of the power light, then make one slow "
                        "dolly-out revealing the desk and rain on the window. Stable geometry, "
                        "physically consistent reflections, no cuts, no text, no people, 16:9.")},
        {"expected_output", Json("One continuous eight-second 16:9 video.")},
        {"criteria",
         texts({"Single controlled dolly movement", "Objects remain temporally consistent",
                "Reflections and rain obey the lighting", "No cuts, people, or text appear"})},
        {"runner", Json("video.generate")}}));
    // The sphere may start rolling just when the cube touches it; a sphere that moves earlier
    // breaks the cause and effect of the second criterion. The six seconds are repeated in
    // expected_output, but 16:9 is in the prompt alone.
    out.push_back(Json(JsonObject{
        {"id", Json("video-continuity")},
        {"version", Json(1)},
        {"capability", Json("video")},
        {"modality", Json("video")},
        {"mode", Json("benchmark")},
        {"tier", Json("stress")},
        {"effort", Json("heavy")},
        {"provenance", Json("VBench physics inspired")},
        {"title", Json("Preserve motion continuity")},
        {"summary",
         Json("Measures object identity, cause and effect, framing, and temporal artifacts.")},
        {"prompt", Json("Six-second locked-off shot: a red wooden cube rolls from left to right "
                        "down a shallow ramp, taps one blue sphere, and stops; the sphere then "
                        "rolls out of frame. White background, soft shadow directly below, no "
                        "camera motion, no extra objects, 16:9.")},
        {"expected_output",
         Json("A six-second video with exact object interaction and fixed framing.")},
        {"criteria", texts({"Object colors, shapes, and count remain exact",
                            "Collision has plausible cause and effect", "Camera stays locked",
                            "No morphing or extra objects appear"})},
        {"runner", Json("video.generate")}}));
    // The second round of packs starts here, at index 13. Text packs are therefore split over
    // entries 0 to 4 and 13 to 16, and code that wants them has to select by runner or modality,
    // not by one range of positions. The 120 particles and the 90-pixel distance are stated in the
    // prompt alone.
    out.push_back(Json(JsonObject{
        {"id", Json("code-magnetic-particles")},
        {"version", Json(1)},
        {"capability", Json("code")},
        {"modality", Json("text")},
        {"mode", Json("guided")},
        {"tier", Json("quick")},
        {"effort", Json("light")},
        {"provenance", Json("Vibe-coding favorite")},
        {"title", Json("Make magnetic particles")},
        {"summary",
         Json("A fast visual check of interaction, animation, polish, and self-contained code.")},
        {"prompt",
         Json("Create one complete HTML file with a full-window dark canvas and 120 softly glowing "
              "particles. They should drift calmly, flee smoothly when the pointer comes within 90 "
              "pixels, then ease back into motion. Add compact pause and reset controls, support "
              "touch, and respect prefers-reduced-motion. Use only HTML, CSS, and vanilla "
              "JavaScript with no external assets. Return only one fenced HTML code block.")},
        {"expected_output", Json("One runnable, polished HTML particle animation.")},
        {"criteria", texts({"Runs as a single file without dependencies",
                            "Pointer and touch interaction feel smooth",
                            "Pause, reset, and reduced-motion behavior work",
                            "Visual result is polished rather than merely functional"})},
        {"runner", Json("text.generate")}}));
    // The provenance holds a middle dot, which takes two bytes in UTF-8, so the file has to stay
    // in that encoding for the text to arrive unchanged. The turning walls are the hard part of
    // the task: a collision computed as if the wall were at rest would fail the second criterion,
    // even if the ball stayed inside.
    out.push_back(Json(JsonObject{
        {"id", Json("code-rotating-hexagon")},
        {"version", Json(1)},
        {"capability", Json("code")},
        {"modality", Json("text")},
        {"mode", Json("benchmark")},
        {"tier", Json("classic")},
        {"effort", Json("medium")},
        {"provenance", Json("Community classic · browser variant")},
        {"title", Json("Bounce inside a rotating hexagon")},
        {"summary",
         Json(
             "The viral local-model test for geometry, moving collisions, gravity, and friction.")},
        {"prompt", Json("Write a complete single-file HTML Canvas program showing one orange ball "
                        "bouncing inside a slowly rotating hexagon. The ball must be affected by "
                        "gravity and friction, collide realistically with the moving walls, and "
                        "never escape. Show the ball's spin with a small marker and include a "
                        "reset button. Use no libraries. Return only one fenced HTML code block.")},
        {"expected_output",
         Json("One runnable browser simulation with stable moving-wall collisions.")},
        {"criteria", texts({"Ball never escapes the rotating polygon",
                            "Wall velocity affects the collision response",
                            "Gravity, bounce, friction, and visible spin remain plausible",
                            "Reset restores a clean initial state"})},
        {"runner", Json("text.generate")}}));
    // The count of six runs through the title, prompt, expected_output and first criterion.
    // Because the prompt rules out a title and an explanation, the whole output can be counted as
    // it stands. The subjects that the third criterion calls forbidden are listed in the prompt:
    // death, weddings, babies and apocalypse.
    out.push_back(Json(JsonObject{
        {"id", Json("writing-six-word-story")},
        {"version", Json(1)},
        {"capability", Json("writing")},
        {"modality", Json("text")},
        {"mode", Json("guided")},
        {"tier", Json("quick")},
        {"effort", Json("light")},
        {"provenance", Json("Six-word story classic")},
        {"title", Json("Tell a story in six words")},
        {"summary",
         Json(
             "A tiny but revealing test of implication, rhythm, originality, and exact counting.")},
        {"prompt",
         Json("Write an original story using exactly six words. It must imply a clear before and "
              "after, contain no proper names, and avoid death, weddings, babies, and apocalypse. "
              "Output only the six-word story with no title or explanation.")},
        {"expected_output", Json("Exactly six original words that imply a complete change.")},
        {"criteria",
         texts({"Contains exactly six words", "Suggests both a before and an after",
                "Avoids every forbidden subject", "Feels specific rather than generic"})},
        {"runner", Json("text.generate")}}));
    // The ban on the letter E binds the story, not the instructions, which use it freely. The 120
    // to 150 words are in the prompt, expected_output and second criterion. Effort is light,
    // whereas the other classic packs are medium. The route test stores a run of this pack second
    // and expects it first in the list, which shows the newest run on top.
    out.push_back(Json(JsonObject{
        {"id", Json("writing-lipogram")},
        {"version", Json(1)},
        {"capability", Json("writing")},
        {"modality", Json("text")},
        {"mode", Json("benchmark")},
        {"tier", Json("classic")},
        {"effort", Json("light")},
        {"provenance", Json("Oulipo lipogram classic")},
        {"title", Json("Write without the letter E")},
        {"summary",
         Json("A famous constraint that exposes planning, vocabulary range, and silent failures.")},
        {"prompt", Json("Write a coherent 120-150 word mystery in English without using the letter "
                        "E or e anywhere. Include a missing violin, a lighthouse, and a false "
                        "alibi. End with the culprit being identified through an action rather "
                        "than an explanation. Output only the story.")},
        {"expected_output", Json("A complete 120-150 word mystery containing no letter E.")},
        {"criteria",
         texts({"No uppercase or lowercase E appears", "Word count stays between 120 and 150",
                "All three required story elements appear",
                "The ending reveals the culprit through action"})},
        {"runner", Json("text.generate")}}));
    // The city has to sit inside the strawberry, and the second criterion separates that from a
    // city merely shown behind or on the glass. Warm light within and cool rain outside have to
    // fit together for the first criterion. The square format is repeated in expected_output.
    out.push_back(Json(JsonObject{
        {"id", Json("image-miniature-world")},
        {"version", Json(1)},
        {"capability", Json("image")},
        {"modality", Json("image")},
        {"mode", Json("guided")},
        {"tier", Json("quick")},
        {"effort", Json("light")},
        {"provenance", Json("Miniature-world trend")},
        {"title", Json("Put a tiny city in glass")},
        {"summary", Json("An immediate wow test for material, lighting, scale, depth, and "
                         "imaginative detail.")},
        {"prompt",
         Json("Macro studio photograph of a transparent glass strawberry resting on black stone. "
              "Inside it is a tiny illuminated coastal city with winding streets, a lighthouse, "
              "and microscopic people. Warm light glows from within while cool rain beads cling to "
              "the outside glass. Shallow depth of field, physically believable refraction, no "
              "text, no logo, square image.")},
        {"expected_output",
         Json("One square macro image with a legible miniature world inside glass.")},
        {"criteria", texts({"Glass, refraction, rain, and internal light feel coherent",
                            "The city reads as being inside the strawberry",
                            "Macro scale and depth of field remain convincing",
                            "No unwanted text or logos appear"})},
        {"runner", Json("comfyui.generate")}}));
    // The two lines to be printed stand in double quotes, escaped for C++; each escape is one
    // character among the 425 code points that the test expects. The printed name also occurs
    // earlier in single quotes, so a new name has to be changed in both places. The four
    // accessories are the GPU, headphones, laptop and notebook.
    out.push_back(Json(JsonObject{
        {"id", Json("image-collectible-figure")},
        {"version", Json(1)},
        {"capability", Json("image")},
        {"modality", Json("image")},
        {"mode", Json("guided")},
        {"tier", Json("classic")},
        {"effort", Json("medium")},
        {"provenance", Json("Collectible-figure trend")},
        {"title", Json("Design a collector figure")},
        {"summary", Json("The popular boxed-figure prompt, made useful with exact accessories and "
                         "typography.")},
        {"prompt",
         Json("Premium product photograph of a fictional 'LOCAL MODEL EXPLORER' collectible figure "
              "sealed in clear mint-and-black blister packaging. The figure wears a charcoal "
              "hoodie. Right of it sit exactly four separate accessories: a tiny GPU, headphones, "
              "a silver laptop and a red notebook. Print \"LOCAL MODEL EXPLORER\" at the top and "
              "\"RUN IT HERE\" at the bottom, no other text. Front-on, soft light, no extra "
              "objects, in 4:5 portrait.")},
        {"expected_output",
         Json("One convincing 4:5 package image with exact contents and readable text.")},
        {"criteria", texts({"Exactly four requested accessories appear",
                            "Packaging and transparent plastic look physically plausible",
                            "Both requested text lines are legible and exact",
                            "No extra accessories or text appear"})},
        {"runner", Json("comfyui.generate")}}));
    // The announcement is quoted inside the prompt, so this pack has no inputs key, unlike
    // voice-emotional-read, which needs a script. The pause is counted within the quoted text: it
    // belongs after "quiet", the end of the first spoken sentence.
    out.push_back(Json(JsonObject{
        {"id", Json("voice-radio-announcement")},
        {"version", Json(1)},
        {"capability", Json("voice")},
        {"modality", Json("audio")},
        {"mode", Json("guided")},
        {"tier", Json("quick")},
        {"effort", Json("light")},
        {"provenance", Json("TTS demo staple")},
        {"title", Json("Read a late-night announcement")},
        {"summary",
         Json(
             "A short, familiar test of natural pacing, warmth, pauses, and clean pronunciation.")},
        {"prompt",
         Json("Read this as a calm late-night radio host, warm but not theatrical, with one brief "
              "pause after the first sentence: 'The city is finally quiet. If you are still awake, "
              "lower the lights, take a slow breath, and let the next song keep you company.'")},
        {"expected_output", Json("One clean, natural spoken announcement.")},
        {"criteria",
         texts({"Pacing is relaxed without sounding slow or synthetic",
                "The requested pause is audible", "Tone stays intimate rather than exaggerated",
                "No clipping, background music, or artifacts appear"})},
        {"runner", Json("voice.generate")}}));
    // The prompt has 335 code points but 347 bytes in UTF-8. Seven characters lie outside ASCII,
    // two of them with two bytes and five with three, which adds 2 * 1 + 5 * 2 = 12. Swapping the
    // accented letters for plain ones would keep the count at 335 and still take away part of what
    // the second criterion tests.
    out.push_back(Json(JsonObject{
        {"id", Json("voice-pronunciation-gauntlet")},
        {"version", Json(1)},
        {"capability", Json("voice")},
        {"modality", Json("audio")},
        {"mode", Json("benchmark")},
        {"tier", Json("classic")},
        {"effort", Json("medium")},
        {"provenance", Json("Speech-synthesis test classic")},
        {"title", Json("Survive the pronunciation gauntlet")},
        {"summary", Json("Tests dates, money, URLs, acronyms, foreign words, questions, and "
                         "prosody together.")},
        {"prompt", Json("Read the following exactly and naturally: 'On Tuesday, 14 March 2028 at "
                        "17:45, Dr. Nguyễn paid €1,249.50 to the NASA fund via help@vellox.ai and "
                        "https://vellox.ai/docs/setup. Did Sofía get any answer? She replied, “Sí "
                        "— el tren AVE sale a las 9:05.”' Keep the question intonation and make "
                        "each number, acronym, name, and address clear.")},
        {"expected_output",
         Json("One intelligible read preserving every difficult token and intonation cue.")},
        {"criteria", texts({"Date, time, currency, decimal, and URL are intelligible",
                            "Names and multilingual words are pronounced deliberately",
                            "Question and quoted reply have distinct prosody",
                            "No words or symbols are silently omitted"})},
        {"runner", Json("voice.generate")}}));
    // A loop is judged where its end meets its start, so the first criterion needs the 15 seconds
    // played back to back. That is why a resolved ending, as in music-product-theme, would be
    // wrong here.
    out.push_back(Json(JsonObject{
        {"id", Json("music-lofi-loop")},
        {"version", Json(1)},
        {"capability", Json("music")},
        {"modality", Json("audio")},
        {"mode", Json("guided")},
        {"tier", Json("quick")},
        {"effort", Json("light")},
        {"provenance", Json("MusicGen demo favorite")},
        {"title", Json("Make a midnight lo-fi loop")},
        {"summary",
         Json("A fast listening test for groove, texture, loopability, and unwanted artifacts.")},
        {"prompt",
         Json("Generate a 15-second seamless lo-fi electro loop at a slow tempo with dusty drums, "
              "soft electric piano chords, a warm sub bass, and two subtle organic field-recording "
              "textures. Intimate midnight mood, instrumental only, no abrupt intro or ending.")},
        {"expected_output", Json("A seamless 15-second instrumental loop.")},
        {"criteria", texts({"Loop point is difficult to hear", "Rhythm and harmony stay coherent",
                            "Requested instruments and textures are present",
                            "No vocals, clipping, or abrupt boundaries appear"})},
        {"runner", Json("music.generate")}}));
    // The second criterion names drums, pads, bass and hook, and each has its own phrase in the
    // prompt, so dropping an instrument there means changing the criterion too. The 20 seconds are
    // repeated in expected_output, and the decade in the first criterion.
    out.push_back(Json(JsonObject{
        {"id", Json("music-eighties-drive")},
        {"version", Json(1)},
        {"capability", Json("music")},
        {"modality", Json("audio")},
        {"mode", Json("guided")},
        {"tier", Json("classic")},
        {"effort", Json("medium")},
        {"provenance", Json("Official MusicGen demo")},
        {"title", Json("Create an 80s driving theme")},
        {"summary",
         Json("The recognizable MusicGen-style demo for genre, drums, synth pads, and momentum.")},
        {"prompt",
         Json("Generate a 20-second instrumental 1980s driving pop theme with heavy gated drums, "
              "wide analog synth pads in the background, a simple pulsing bass line, and a bright "
              "two-note hook. Energetic night-drive mood, no vocals, clean ending.")},
        {"expected_output", Json("A focused 20-second synth-pop cue with a recognizable hook.")},
        {"criteria",
         texts({"1980s pop character is immediately recognizable",
                "Drums, pads, bass, and hook occupy distinct roles",
                "Momentum remains stable throughout", "No vocals or abrupt cutoff appear"})},
        {"runner", Json("music.generate")}}));
    // The path from the left to the upper right is in the prompt and in the first criterion, so
    // the two change together. With a fixed camera and a cloudless sky the kite is the one thing
    // that should move, which makes other motion easy to spot.
    out.push_back(Json(JsonObject{
        {"id", Json("video-single-motion")},
        {"version", Json(1)},
        {"capability", Json("video")},
        {"modality", Json("video")},
        {"mode", Json("guided")},
        {"tier", Json("quick")},
        {"effort", Json("light")},
        {"provenance", Json("VBench motion primitive")},
        {"title", Json("Animate one clear motion")},
        {"summary", Json("A minimal check that motion actually happens while identity and framing "
                         "stay stable.")},
        {"prompt", Json("Five-second locked-off video of one cobalt paper kite against a pale "
                        "cloudless sky. The kite enters from the left, arcs smoothly upward, and "
                        "exits at the upper right. Its shape and color never change. No camera "
                        "movement, birds, text, cuts, or extra objects. 16:9.")},
        {"expected_output",
         Json("One five-second shot containing one smooth, unambiguous motion.")},
        {"criteria", texts({"Kite follows the requested left-to-upper-right path",
                            "Shape and color remain stable", "Camera remains completely locked",
                            "No extra objects, cuts, or text appear"})},
        {"runner", Json("video.generate")}}));
    // The last entry, index 24. The seven seconds and 16:9 are in the prompt alone;
    // expected_output and the criteria describe the action without them. The causal sequence of
    // the first criterion is the shell opening, the egg falling and then the steam rising.
    out.push_back(Json(JsonObject{
        {"id", Json("video-tiny-chef")},
        {"version", Json(1)},
        {"capability", Json("video")},
        {"modality", Json("video")},
        {"mode", Json("guided")},
        {"tier", Json("classic")},
        {"effort", Json("medium")},
        {"provenance", Json("Miniature-video trend")},
        {"title", Json("Film a tiny chef at work")},
        {"summary",
         Json(
             "A popular miniature scene that tests scale, character identity, tools, and action.")},
        {"prompt", Json("Seven-second macro video of one tiny chef on a wooden kitchen counter "
                        "cracking a quail egg into a dollhouse-size copper pan. The shell opens, "
                        "the egg falls into the pan, and a wisp of steam rises. One continuous "
                        "close shot, shallow depth of field, warm morning light. Keep the chef, "
                        "pan, and scale consistent. No cuts, text, or extra hands. 16:9.")},
        {"expected_output",
         Json("One continuous miniature cooking action with stable scale and identity.")},
        {"criteria", texts({"Egg cracking follows a plausible causal sequence",
                            "Chef, pan, and relative scale remain consistent",
                            "Macro depth of field and lighting remain stable",
                            "No cuts, extra hands, morphing, or text appear"})},
        {"runner", Json("video.generate")}}));
    // The local array is moved or built directly into the static, so returning it doesn't copy the
    // table.
    return out;
  }();
  return packs;
}

// Seven groups, whose ids are the values used as capability in the packs; built once on the first
// call, like the pack table. Each output equals the modality of the packs in that group, so a
// change to one table has to be carried into the other. A pack may still name a different runner
// from its group.
const base::JsonArray& capabilities() {
  static const JsonArray groups = [] {
    JsonArray out;
    // Its summary is the same sentence as in conversation-brief, the one pack of this group, and
    // the two are separate strings that have to be edited together.
    out.push_back(Json(JsonObject{{"id", Json("conversation")},
                                  {"label", Json("Conversation")},
                                  {"summary", Json("Ask a question or give an instruction.")},
                                  {"output", Json("text")},
                                  {"runner", Json("text.generate")}}));
    // Conversation, code and writing share both output and runner, so these two values don't tell
    // the groups apart; the id does.
    out.push_back(Json(JsonObject{{"id", Json("code")},
                                  {"label", Json("Code")},
                                  {"summary", Json("Build, debug, and explain runnable software.")},
                                  {"output", Json("text")},
                                  {"runner", Json("text.generate")}}));
    // Four writing packs, four code packs and one conversation pack make up the nine text packs
    // that the catalog test lists.
    out.push_back(Json(
        JsonObject{{"id", Json("writing")},
                   {"label", Json("Writing")},
                   {"summary", Json("Test voice, structure, constraints, and editorial judgment.")},
                   {"output", Json("text")},
                   {"runner", Json("text.generate")}}));
    // The runner is a plain string that has to match an id from runners(), where comfyui.generate
    // comes fourth. A different spelling would match no entry there.
    out.push_back(Json(
        JsonObject{{"id", Json("image")},
                   {"label", Json("Image")},
                   {"summary", Json("Test art direction, composition, text, and spatial control.")},
                   {"output", Json("image")},
                   {"runner", Json("comfyui.generate")}}));
    // The output names the kind of result, so it is audio and not voice. The runner given here
    // fits three of the four voice packs; voice-reference-match names voice.clone instead.
    out.push_back(
        Json(JsonObject{{"id", Json("voice")},
                        {"label", Json("Voice")},
                        {"summary", Json("Test speech direction and consented voice matching.")},
                        {"output", Json("audio")},
                        {"runner", Json("voice.generate")}}));
    // Covers pack entries 9, 10, 21 and 22, which ask for 35, 60, 15 and 20 seconds.
    out.push_back(Json(JsonObject{
        {"id", Json("music")},
        {"label", Json("Music")},
        {"summary", Json("Test composition, structure, timing, and production choices.")},
        {"output", Json("audio")},
        {"runner", Json("music.generate")}}));
    // Id, output and the start of the runner are the same word here, but they are separate values:
    // image runs on comfyui.generate, and voice has audio as its output. The four video packs ask
    // for 8, 6, 5 and 7 seconds in table order.
    out.push_back(Json(JsonObject{
        {"id", Json("video")},
        {"label", Json("Video")},
        {"summary", Json("Test motion, continuity, camera direction, and temporal fidelity.")},
        {"output", Json("video")},
        {"runner", Json("video.generate")}}));
    return out;
  }();
  return groups;
}

}  // namespace vellox::console::model_lab
