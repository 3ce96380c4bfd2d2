// Start and stop of the stream layer, once per loaded library.
#pragma once

namespace StreamIO
{

class CRamDisk;

// Opens the stream registry and creates the in-memory store "RAM:". A failure to create the store
// propagates to the caller, which then fails its start.
void InitStreamLayer();
// Closes every registered stream (deleting those marked for deletion), deletes the in-memory store,
// stops the socket layer and signals the probes' close event. Call after every instrument has been
// deleted; safe to call when the layer was never started.
void ShutdownStreamLayer();
// The in-memory store while the layer runs, else null.
CRamDisk* GetRamDisk();

} // namespace StreamIO
