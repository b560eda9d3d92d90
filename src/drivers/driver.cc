/*
 * Builds the JSON forms of a turn's records and picks a driver by the manifest's kind. The ToJson
 * methods write the key ahead of their first condition always and leave out optional strings that
 * are empty, so a reader must take a missing key as empty. New hands the manifest, launcher and
 * logger to the one driver it builds.
 */
#include "drivers/driver.h"

#include "base/format.h"
#include "drivers/acp.h"
#include "drivers/claude.h"
#include "drivers/codex.h"
#include "drivers/exec.h"
#include "drivers/worker.h"

namespace truvel::drivers {

Json Event::ToJson() const {
  Json j = Json::object();
  j["type"] = Type;
  if (!Text.empty()) j["text"] = Text;
  if (!Tool.empty()) j["tool"] = Tool;
  if (!ToolKind.empty()) j["tool_kind"] = ToolKind;
  if (!Status.empty()) j["status"] = Status;
  if (!Input.empty()) j["input"] = Input;
  if (!Outcome.empty()) j["outcome"] = Outcome;
  return j;
}

Json PermissionOption::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  if (!Name.empty()) j["name"] = Name;
  if (!Kind.empty()) j["kind"] = Kind;
  return j;
}

Json Permission::ToJson() const {
  Json j = Json::object();
  j["tool"] = Tool;
  if (!ToolKind.empty()) j["tool_kind"] = ToolKind;
  if (!Input.empty()) j["input"] = Input;
  // Written even without options, as an empty array, unlike the optional strings above.
  Json opts = Json::array();
  for (const auto& o : Options) opts.push_back(o.ToJson());
  j["options"] = std::move(opts);
  return j;
}

truvel::Result<std::shared_ptr<Driver>> New(
    const config::Manifest& m, std::shared_ptr<platform::Launcher> l,
    Logger log) {
  const std::string& kind = m.Driver.Kind;
  if (kind == "exec") {
    return std::shared_ptr<Driver>(
        std::make_shared<Exec>(proc{m, std::move(l), std::move(log)}));
  }
  if (kind == "claude") {
    return std::shared_ptr<Driver>(
        std::make_shared<Claude>(proc{m, std::move(l), std::move(log)}));
  }
  if (kind == "codex") {
    return std::shared_ptr<Driver>(
        std::make_shared<Codex>(proc{m, std::move(l), std::move(log)}));
  }
  if (kind == "acp") {
    return std::shared_ptr<Driver>(
        std::make_shared<ACP>(proc{m, std::move(l), std::move(log)}));
  }
  // The match is exact: "Exec" or an empty kind ends here, with the kind quoted in the message.
  return Fail(Errorf("driver %q: unknown", kind));
}

}  // namespace truvel::drivers
