// The chain's refusals that callers compare by identity (Error::Is with their code); the code
// survives wrapping.
#pragma once

#include "base/result.h"

namespace zelk::core {

inline const base::Error ErrBlockKnown{"core: block already known", base::ErrorCode::kBlockKnown};
inline const base::Error ErrInvalidPoW{"core: invalid proof of work",
                                       base::ErrorCode::kInvalidProofOfWork};
inline const base::Error ErrUnknownParent{"core: parent block unknown",
                                          base::ErrorCode::kParentUnknown};

}  // namespace zelk::core
