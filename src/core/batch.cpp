#include "batch.h"

namespace nimbrook::batch {

std::filesystem::path transactions_dir(const std::filesystem::path& root) {
  return root / ".nimbrook" / "transactions";
}

Result<std::size_t> recover_incomplete_batches(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::exists(transactions_dir(root), ec)) return std::size_t{0};
  return fail(Error::graph_index("batch journal recovery is not built yet"));
}

}  // namespace nimbrook::batch
