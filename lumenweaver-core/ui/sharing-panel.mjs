// The Sharing panel's Overview, its setup views and the account card, mounted on the shared page
// script (sharing-core.mjs).
import { registerPanel } from './sharing-core.mjs';

registerPanel('overview', { render: () => '' });
