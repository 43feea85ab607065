#include "tunnel/TunnexErrors.h"

namespace kl {

const std::string tunnexUDTErrorDomain = "com.kelvaro.tunnex.UDTErrorDomain";
const std::string KLTErrorDescriptionKey = kErrorDescriptionKey;

}  // namespace kl
