// The hook values, empty until the serve loop publishes them.
#include "runtime/hooks.h"

namespace ov {

Handler MEASURE;
SendFn SEND;
HandlerTable HOST_HANDLERS;
CalibratedFn CALIBRATED;

}  // namespace ov
