// The RPC routes of the contract registry, the compiler, the editor's templates and palettes,
// and the light-time model.
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authsig/signed_action.h"
#include "base/json_in.h"
#include "base/json_writer.h"
#include "contracts/registry.h"
#include "httpx/router.h"
#include "interplanetary/lighttime.h"
#include "node/list_replies.h"
#include "node/rpc_services.h"
#include "zelkscript/compile.h"
#include "zelkscript/spec.h"
#include "zelkscript/templates.h"
#include "zelkvm/resolve.h"
#include "zelkvm/vm.h"

namespace zelk::node {

namespace {

// One row of the template list: a built-in template without its builder.
struct tmpl {
  std::string ID;
  std::string Name;
  std::string Category;
  std::string Description;
};

void WriteJson(base::JsonWriter& w, const tmpl& t) {
  w.BeginObject()
      .Key("id").String(t.ID)
      .Key("name").String(t.Name)
      .Key("category").String(t.Category)
      .Key("description").String(t.Description)
      .EndObject();
}

struct specRequest {
  zelkscript::ContractSpec Spec;
};

// The request's only field is "spec", which is read by zelkscript::ReadSpec into req.Spec.
base::Status readSpecRequest(base::JsonIn& in, specRequest& req) {
  return readRequest(in, "specRequest", {"spec"},
                     [&](int) { return zelkscript::ReadSpec(in, req.Spec); });
}

struct fundRequest {
  std::string ContractID;
  std::string From;
  uint64_t Amount = 0;
};

base::Status readFund(base::JsonIn& in, fundRequest& req) {
  return readRequest(in, "fundRequest", {"contractId", "from", "amount"},
                     [&](int f) -> base::Status {
                       // The switch treats f as a position in the name list: 0 for contractId, 1
                       // for from, and any other value for amount.
                       switch (f) {
                         case 0: return base::ReadJsonString(in, "contractId", req.ContractID);
                         case 1: return base::ReadJsonString(in, "from", req.From);
                         default: return base::ReadJsonUint64(in, "amount", req.Amount);
                       }
                     });
}

struct signedRequest {
  std::string ContractID;
  authsig::SignedAction Signed;
};

base::Status readSignedRequest(base::JsonIn& in, signedRequest& req) {
  // Field 0 is the contract id; any other field is read as the signed action.
  return readRequest(in, "signedRequest", {"contractId", "signed"}, [&](int f) {
    return f == 0 ? base::ReadJsonString(in, "contractId", req.ContractID)
                  : readSigned(in, req.Signed);
  });
}

// A list of texts; null when there are none.
void writeTexts(base::JsonWriter& j, const std::vector<std::string>& texts) {
  // An empty list is written as null, not [], so clients see null warnings when there are none.
  if (texts.empty()) {
    j.Null();
    return;
  }
  j.BeginArray();
  for (const std::string& s : texts) j.String(s);
  j.EndArray();
}

// Works for any Item that has a WriteJson overload in reach. An empty span gives [].
template <class Item>
void writeAll(base::JsonWriter& j, std::span<const Item> items) {
  j.BeginArray();
  for (const Item& item : items) WriteJson(j, item);
  j.EndArray();
}

// The moment a "date" query names: an RFC 3339 date and time with its fraction of a second.
std::optional<interplanetary::Moment> parseMoment(std::string_view text) {
  // The whole-second value comes from parseRfc3339. The fraction is read here separately, and only
  // when the text passes that parse.
  std::optional<int64_t> seconds = zelkvm::parseRfc3339(text);
  if (!seconds) return std::nullopt;
  interplanetary::Moment at{*seconds, 0};
  // The fixed-width form puts any fraction right after "YYYY-MM-DDTHH:MM:SS".
  constexpr size_t kFractionAt = 19;
  if (text.size() > kFractionAt && text[kFractionAt] == '.') {
    // Each fraction digit is worth a tenth of the one before it, so ".25" gives 2×100'000'000 +
    // 5×10'000'000 = 250'000'000 nanoseconds. After nine digits the scale reaches 0, so further
    // digits add nothing. The loop stops at the first non-digit, such as a zone suffix.
    int64_t scale = 100'000'000;
    for (size_t i = kFractionAt + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      at.nanos += (text[i] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
    }
  }
  return at;
}

interplanetary::Moment now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Splits nanoseconds since the epoch into whole seconds and a remainder: 5'250'000'000 ns gives
  // {5, 250'000'000}.
  return {ns / 1'000'000'000, ns % 1'000'000'000};
}

// A single instance serves every contract and light-time route. It holds the registry and the
// shared list replies through shared pointers, so both outlive any one request.
class ContractHandlers {
 public:
  ContractHandlers(std::shared_ptr<contracts::Registry> registry, std::shared_ptr<ListReplies> lists)
      : registry_(std::move(registry)), lists_(std::move(lists)) {}

  void handleContractCompile(httpx::ResponseWriter& w, httpx::Request& r) {
    specRequest req;
    // When decodeJSON reports false, the handler returns at once without writing anything further.
    if (!decodeJSON(w, r, req, readSpecRequest)) return;
    // Compiling only reads the request's spec. Nothing is stored in the registry, unlike deploy.
    auto c = zelkscript::Compile(req.Spec);
    if (!c) return writeErr(w, 400, c.error().message());
    // The compiled contract with its warnings null when there are none.
    base::JsonWriter j;
    j.BeginObject().Key("compiled").BeginObject();
    j.Key("contractId").String(c->contract_id);
    j.Key("contractAddress").String(c->contract_address);
    j.Key("zelkscript").String(c->zelkscript);
    j.Key("bytecode");
    zelkscript::WriteJson(j, c->bytecode);
    j.Key("warnings");
    writeTexts(j, c->warnings);
    j.Key("spec");
    zelkscript::WriteJson(j, c->spec);
    j.EndObject().EndObject();
    writeJSON(w, 200, j);
  }

  void handleContractDeploy(httpx::ResponseWriter& w, httpx::Request& r) {
    specRequest req;
    if (!decodeJSON(w, r, req, readSpecRequest)) return;
    std::vector<std::string> warnings;
    // Deploy may fill in warnings even when it fails. Both outcomes therefore use the same object,
    // which has either "contract" or "error" together with "warnings". The status is 200 or 400.
    auto d = registry_->Deploy(req.Spec, warnings);
    base::JsonWriter j;
    j.BeginObject();
    if (d) {
      j.Key("contract");
      contracts::WriteJson(j, *d);
    } else {
      j.Key("error").String(d.error().message());
    }
    j.Key("warnings");
    writeTexts(j, warnings);
    j.EndObject();
    writeJSON(w, d ? 200 : 400, j);
  }

  void handleContractGet(httpx::ResponseWriter& w, httpx::Request& r) {
    // A missing id is passed to Get as an empty string. Whenever Get finds nothing, the reply is
    // 404.
    std::optional<contracts::Deployed> d = registry_->Get(r.Query("id"));
    if (!d) return writeErr(w, 404, "contract not found");
    base::JsonWriter j;
    j.BeginObject().Key("contract");
    contracts::WriteJson(j, *d);
    j.EndObject();
    writeJSON(w, 200, j);
  }

  void handleContractList(httpx::ResponseWriter& w, httpx::Request& r) {
    // Each record may hold a large specification: the list is shared, never copied per request.
    WriteContractList(w, *lists_, *registry_, r.Query("author"));
  }

  void handleContractTemplates(httpx::ResponseWriter& w, httpx::Request&) {
    std::vector<tmpl> rows;
    // Copies each template's id, name, category and description into a row, keeping the order
    // Templates() gives. The builder is left behind.
    for (const zelkscript::Template& t : zelkscript::Templates()) {
      rows.push_back({std::string(t.id), std::string(t.name), std::string(t.category),
                      std::string(t.description)});
    }
    base::JsonWriter j;
    j.BeginObject().Key("templates");
    writeAll(j, std::span<const tmpl>(rows));
    j.EndObject();
    writeJSON(w, 200, j);
  }

  void handleContractPalette(httpx::ResponseWriter& w, httpx::Request&) {
    base::JsonWriter j;
    // Returns the three palettes as three arrays under fixed keys, in the order actions,
    // conditions, triggers.
    j.BeginObject();
    j.Key("actions");
    writeAll(j, zelkscript::ActionPalette());
    j.Key("conditions");
    writeAll(j, zelkscript::ConditionPalette());
    j.Key("triggers");
    writeAll(j, zelkscript::TriggerPalette());
    j.EndObject();
    writeJSON(w, 200, j);
  }

  void handleContractFund(httpx::ResponseWriter& w, httpx::Request& r) {
    fundRequest req;
    if (!decodeJSON(w, r, req, readFund)) return;
    // Fund, approve and invoke all return an ExecResult and share replyExec for their reply.
    replyExec(w, registry_->Fund(req.ContractID, req.From, req.Amount));
  }

  void handleContractApprove(httpx::ResponseWriter& w, httpx::Request& r) {
    signedRequest req;
    if (!decodeJSON(w, r, req, readSignedRequest)) return;
    replyExec(w, registry_->Approve(req.ContractID, req.Signed));
  }

  void handleContractInvoke(httpx::ResponseWriter& w, httpx::Request& r) {
    signedRequest req;
    if (!decodeJSON(w, r, req, readSignedRequest)) return;
    replyExec(w, registry_->Invoke(req.ContractID, req.Signed));
  }

  void handleContractState(httpx::ResponseWriter& w, httpx::Request& r) {
    std::optional<contracts::StateView> view = registry_->State(r.Query("id"));
    if (!view) return writeErr(w, 404, "contract not found");
    base::JsonWriter j;
    j.BeginObject().Key("effects");
    contracts::WriteJson(j, view->Effects);
    j.Key("state");
    zelkvm::WriteJson(j, view->State);
    j.EndObject();
    writeJSON(w, 200, j);
  }

  void handleLightTime(httpx::ResponseWriter& w, httpx::Request& r) {
    const std::string from = r.Query("from");
    const std::string to = r.Query("to");
    // Both endpoints are required. The date is optional.
    if (from.empty() || to.empty()) return writeErr(w, 400, "provide ?from= and ?to=");
    interplanetary::Moment at = now();
    // A date that does not read leaves the current time.
    if (std::optional<interplanetary::Moment> given = parseMoment(r.Query("date"))) at = *given;
    // If Compute fails, for example on a body it does not know, the reply is 400 with Compute's
    // message.
    auto lt = interplanetary::Compute(from, to, at);
    if (!lt) return writeErr(w, 400, lt.error().message());
    base::JsonWriter j;
    j.BeginObject().Key("lightTime");
    interplanetary::WriteJson(j, *lt);
    // Each delay appears twice: once as a number inside lightTime and once as FormatDelay's
    // readable text under its own key.
    j.Key("maxOneWayHuman").String(interplanetary::FormatDelay(lt->max_one_way_seconds));
    j.Key("minOneWayHuman").String(interplanetary::FormatDelay(lt->min_one_way_seconds));
    j.Key("oneWayHuman").String(interplanetary::FormatDelay(lt->one_way_seconds));
    j.Key("roundTripHuman").String(interplanetary::FormatDelay(lt->round_trip_seconds));
    j.EndObject();
    writeJSON(w, 200, j);
  }

  void handleLightBodies(httpx::ResponseWriter& w, httpx::Request&) {
    base::JsonWriter j;
    j.BeginObject().Key("bodies");
    writeAll(j, std::span<const interplanetary::Body>(interplanetary::Bodies));
    j.EndObject();
    writeJSON(w, 200, j);
  }

 private:
  // A failure gives {"error":message} with 400. A success gives the ExecResult's own JSON with
  // 200.
  static void replyExec(httpx::ResponseWriter& w, const base::Result<contracts::ExecResult>& res) {
    if (!res) return writeErr(w, 400, res.error().message());
    base::JsonWriter j;
    contracts::WriteJson(j, *res);
    writeJSON(w, 200, j);
  }

  std::shared_ptr<contracts::Registry> registry_;
  std::shared_ptr<ListReplies> lists_;
};

}  // namespace

void registerContractRoutes(httpx::Router& router, std::shared_ptr<contracts::Registry> registry,
                            std::shared_ptr<ListReplies> lists) {
  // All twelve routes share this one handler object. The route lambda captures h by reference,
  // which is valid only while this function runs, so bindHandler is handed the shared pointer
  // itself.
  auto h = std::make_shared<ContractHandlers>(std::move(registry), std::move(lists));
  auto route = [&h](auto method) { return bindHandler(h, method); };
  router.Handle("/contract/compile", route(&ContractHandlers::handleContractCompile));
  router.Handle("/contract/deploy", route(&ContractHandlers::handleContractDeploy));
  router.Handle("/contract/get", route(&ContractHandlers::handleContractGet));
  router.Handle("/contract/list", route(&ContractHandlers::handleContractList));
  router.Handle("/contract/templates", route(&ContractHandlers::handleContractTemplates));
  router.Handle("/contract/palette", route(&ContractHandlers::handleContractPalette));
  router.Handle("/contract/fund", route(&ContractHandlers::handleContractFund));
  router.Handle("/contract/approve", route(&ContractHandlers::handleContractApprove));
  router.Handle("/contract/invoke", route(&ContractHandlers::handleContractInvoke));
  router.Handle("/contract/state", route(&ContractHandlers::handleContractState));
  // "/lighttime" and "/lighttime/bodies" are separate registrations, one for each path.
  router.Handle("/lighttime", route(&ContractHandlers::handleLightTime));
  router.Handle("/lighttime/bodies", route(&ContractHandlers::handleLightBodies));
}

}  // namespace zelk::node
