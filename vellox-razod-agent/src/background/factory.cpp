// The origin adapter factory of the worker.
#include <algorithm>

#include "vellox-razod-agent/src/background/background.hpp"

namespace vellox_razod_agent::background {

using origin_transfer::OriginAdapterError;
using origin_transfer::OriginAdapterFailure;

HuggingFaceOriginAdapterFactory::HuggingFaceOriginAdapterFactory(
    huggingface_http::OriginSettings settings, std::optional<std::string> token)
    : settings_(std::move(settings)), token_(std::move(token)) {
  // Having no token is valid; one that is given must have 1 to 4096 bytes and no control
  // characters.
  if (!token_) return;
  const bool printable = std::all_of(token_->begin(), token_->end(), [](char c) {
    // As unsigned values, bytes from 0x80 up count as 128 to 255 and pass; as a signed char they
    // would be negative and fail the comparison with 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7f;
  });
  if (token_->empty() || token_->size() > 4096 || !printable) {
    // The destructor does not run for an object whose constructor throws, so the rejected token is
    // overwritten here.
    std::fill(token_->begin(), token_->end(), '\0');
    throw OriginAdapterFailure(OriginAdapterError::Invalid);
  }
}

HuggingFaceOriginAdapterFactory::~HuggingFaceOriginAdapterFactory() {
  if (!token_) return;
  // Writes through volatile must be carried out, even though the string is destroyed right
  // afterwards.
  volatile char* bytes = token_->data();
  for (std::size_t i = 0; i < token_->size(); ++i) bytes[i] = '\0';
}

OriginAdapterSet HuggingFaceOriginAdapterFactory::create(const origin::OriginPlan& plan) {
  // Refused before an adapter is built; every other provider gets the HTTP adapter.
  if (plan.provider == origin::OriginProvider::InstalledRuntime) {
    throw OriginAdapterFailure(OriginAdapterError::Invalid);
  }
  // The adapter picks its endpoint by the plan's provider and sends the token to the hub only.
  const bool hub = plan.provider == origin::OriginProvider::HuggingFace;
  OriginAdapterSet set;
  set.http = huggingface_http::HuggingFaceHttpAdapter::new_native(
      settings_, plan, hub ? token_ : std::nullopt, false);
  return set;
}

}  // namespace vellox_razod_agent::background
