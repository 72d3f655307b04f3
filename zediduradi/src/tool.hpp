// The restore tool's commands: the parallel restore with its atomic publication, the adversarial
// audit, the command line, and the indented form of the documents they print.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace zediduradi {

// The few value types the documents hold.
struct DocValue {
  std::variant<std::string, std::uint64_t, double, bool, std::vector<std::string>> value;
};
using Document = std::vector<std::pair<std::string, DocValue>>;

// Two-space indented JSON with sorted keys and one final newline.
std::string write_document(const Document& document);

std::filesystem::path create_native_restore_temporary(const std::filesystem::path& destination);
Document restore_zediduradi_archive(const std::string& archive, const std::string& destination,
                                    unsigned workers);
Document audit_zediduradi_archive(const std::string& archive);

// The whole program: arguments in (program name first), exit status out; writes to the streams.
int zediduradi_restore_main(int argc, const char* const* argv, std::string& out, std::string& err);

}  // namespace zediduradi
