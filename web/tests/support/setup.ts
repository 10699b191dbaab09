import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { install_view_watcher } from './view-watcher';

process.env.TZ = 'UTC';
install_view_watcher();
afterEach(() => cleanup());
