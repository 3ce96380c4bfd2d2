// Start and stop of the stream layer, once per loaded library.
#pragma once

namespace StreamIO
{

class CRamDisk;

// Opens the stream registry and creates the in-memory store "RAM:" (a layer that is still up keeps
// its store). A failure to create the store propagates to the caller, which then fails its start.
void InitStreamLayer();
// Closes every registered stream (deleting those marked for deletion), deletes the in-memory store,
// stops the socket layer and signals the probes' close event. Call after every instrument has been
// deleted; safe to call when the layer was never started.
void ShutdownStreamLayer();
// Fork handlers of the layer (before fork, then in the parent or in the child): the layer's locks are
// held across fork(); a child forgets the streams and probe devices of its parent, so nothing it opens,
// uses or closes reaches them, and opens its own. The in-memory store is the child's own copy.
void LockStreamLayerForFork();
void UnlockStreamLayerAfterFork();
void ForgetStreamLayerInForkedChild();
// The in-memory store while the layer runs, else null.
CRamDisk* GetRamDisk();

} // namespace StreamIO
