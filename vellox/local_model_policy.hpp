// The user's consent to automatic changes of local models.
#pragma once

#include "vellox/errors.hpp"

namespace vellox::local_model_policy {

// The consent a job started under was withdrawn (or never given); the job ends cancelled.
class LocalModelConsentRevoked : public errors::VelloxError {
 public:
  using errors::VelloxError::VelloxError;
};

}  // namespace vellox::local_model_policy
