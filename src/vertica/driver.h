#pragma once
// The Vertica driver behind the generic SQL layer, registered under the name "vertica".
namespace vertica {

// Makes "vertica" available to sql::Pool::Open. Idempotent; call once at start.
void RegisterDriver();

}  // namespace vertica
