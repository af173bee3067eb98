#include "core/channel.h"

namespace core {

const Error& ChannelClosed() {
  static const Error err = Error::New("send on closed channel");
  return err;
}

}  // namespace core
