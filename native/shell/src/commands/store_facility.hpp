#pragma once

#include "velmora/core/command_registry.hpp"
#include "velmora/core/kv_store.hpp"
#include "velmora/core/worker_pool.hpp"

namespace velmora {

// Key-value store files for the UI layer ("store:open", "store:get", ... "store:save").
// Every call names its file with "path", a bare file name in the application data
// folder, and opens it on first use. Calls on one file run in the order they were made,
// off the main thread; calls on different files run in parallel.
//
//   store:open    {path}              -> null
//   store:get     {path, key}         -> {"found": bool, "value": json|null}
//   store:set     {path, key, value}  -> null
//   store:delete  {path, key}         -> bool, whether the key existed
//   store:has     {path, key}         -> bool
//   store:keys    {path}              -> [text]            (key order)
//   store:values  {path}              -> [json]
//   store:entries {path}              -> [[key, value]]
//   store:length  {path}              -> integer
//   store:clear / store:reset {path}  -> null  (stores have no defaults: reset clears)
//   store:reload  {path}              -> null  (re-reads the file, dropping unsaved changes)
//   store:save    {path}              -> null
//
// Rejections: "Invalid store file name: <path>", "Failed to open store <name>: <error>",
// "Failed to reload store <name>: <error>", "Failed to save store <name>: <error>".
void register_store_facility(CommandRegistry& registry, WorkerPool& pool, MainThread& main,
                             KvStoreRegistry& stores = KvStoreRegistry::global());

}  // namespace velmora
