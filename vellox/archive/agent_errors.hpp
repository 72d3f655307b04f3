// The error family of calls to the local razod agent. It lives beside the service's base error so
// that the inference path, which runs network jobs through the agent, and the agent client share
// one set of classes; the client's namespace names them too.
#pragma once

#include "vellox/archive/errors.hpp"

namespace vellox::agent_errors {

// Every failure of an agent call; raised itself for an answer with an unexpected HTTP status.
class RazodAgentError : public errors::VelloxError {
 public:
  using errors::VelloxError::VelloxError;
};
// The agent cannot be reached or reports itself unavailable.
class RazodAgentUnavailableError : public RazodAgentError {
 public:
  using RazodAgentError::RazodAgentError;
};
// The agent's reply breaks the contract; nothing of it is used.
class RazodAgentProtocolError : public RazodAgentError {
 public:
  using RazodAgentError::RazodAgentError;
};
// The agent refused the session or member session, or none is configured.
class RazodAgentAuthorizationError : public RazodAgentError {
 public:
  using RazodAgentError::RazodAgentError;
};

}  // namespace vellox::agent_errors
