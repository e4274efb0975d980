// get and set: one call of one item.
#include "tools/exit_codes.h"
#include "tools/itemctl/call_shape.h"
#include "tools/itemctl/calls.h"
#include "tools/itemctl/commands.h"
#include "tools/itemctl/item_text.h"
#include "tools/itemctl/records.h"

namespace itemctl {

namespace {

// The descriptor is asked for anew. JSON carries the board time whenever the caller passes one,
// text only with the option as well; a set passes none.
int reportCall(const RegisteredItem& item, const CallResult& result, const Options& options,
               Report& out, const BoardTime* time = nullptr) {
  const quellan::ItemDescriptor d = describeItem(item);
  if (options.json) {
    json object = descriptorJson(d);
    addResult(object, result);
    if (time != nullptr) object["board_time"] = time->toJson();
    out.line(object.dump(2));
  } else {
    out.line(callLine(d, result));
    if (result.payload) out.line("payload  " + payloadText(*result.payload));
    if (time != nullptr && options.boardTime) out.line(time->text());
  }
  // The overrun goes first: a call that wrote past its buffer exits as failed even when its status
  // is success. The report has been put by now, so the result is shown either way.
  if (const int code = overrunExit(result); code != 0) return code;
  return succeeded(result.record.status) ? 0 : hosts::kExitItemStatus;
}

}  // namespace

int runGet(const PluginHost& host, const sim::Board& board, const Options& options, Report& out) {
  const RegisteredItem& item = itemFor(host, options.call.id);
  // Built before the call, since it measures from here until reportCall asks for the figures.
  const BoardTime time(board);
  const CallResult result = getItem(item, options.call);
  return reportCall(item, result, options, out, &time);
}

int runSet(const PluginHost& host, const Options& options, Report& out) {
  const RegisteredItem& item = itemFor(host, options.call.id);
  return reportCall(item, setItem(item, options.call), options, out);
}

}  // namespace itemctl
