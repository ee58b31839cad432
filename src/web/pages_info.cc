// The help and about pages.
#include <mutex>

#include "web/pages.h"

namespace qmx::web {

void handlerHelp(const WebContext& context, const Request&, Response& response) {
  mustache::data page;
  page.set("Title", context.Text("Help"));
  RenderPage(context, response, "Help", std::move(page));
}

namespace {

// Takes any range whose items have Local and Remote fields and turns each item into one row of a
// mustache list, keeping the range's order.
mustache::data folderRows(const auto& folders) {
  mustache::data rows{mustache::data::type::list};
  for (const auto& folder : folders) {
    mustache::data row;
    row.set("Local", folder.Local);
    row.set("Remote", folder.Remote);
    rows.push_back(row);
  }
  return rows;
}

mustache::data configRecord(const Config& config) {
  // The config lock is held for the whole snapshot, so the page never mixes values from before and
  // after a change made by another task.
  std::lock_guard lock(config.Mutex());
  mustache::data record;
  record.set("PrivateKey", config.PrivateKey);
  record.set("AuthorizedKeys", config.AuthorizedKeys);
  record.set("LogsFolder", config.LogsFolder);
  record.set("TemporaryFolder", config.TemporaryFolder);
  mustache::data mailboxes{mustache::data::type::list};
  for (const auto& [name, mailbox] : config.Mailboxes) {  // ascending by name
    mustache::data m;
    m.set("Name", name);
    m.set("Address", mailbox->Address);
    // The port is passed to the template as text, not as a number.
    m.set("Port", std::to_string(mailbox->Port));
    m.set("User", mailbox->User);
    // The Has flags let the template show a folder section only when its list is nonempty.
    m.set("HasSendFolders", !mailbox->SendFolders.empty());
    m.set("SendFolders", folderRows(mailbox->SendFolders));
    m.set("HasReceiveFolders", !mailbox->ReceiveFolders.empty());
    m.set("ReceiveFolders", folderRows(mailbox->ReceiveFolders));
    mailboxes.push_back(m);
  }
  record.set("Mailboxes", mailboxes);
  return record;
}

}  // namespace

void handlerAbout(const WebContext& context, const Request&, Response& response) {
  mustache::data records;
  // Without a runtime or a config, the Config record is left out and the page renders with an
  // empty Records.
  if (context.runtime && context.runtime->config)
    records.set("Config", configRecord(*context.runtime->config));
  mustache::data page;
  page.set("Title", context.Text("About"));
  page.set("Records", records);
  RenderPage(context, response, "About", std::move(page));
}

}  // namespace qmx::web
