// The update flow arrives with the page bridge; until then the page stays in its first state.
"use strict";
