import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { Entry } from './app/Entry';
import { startWindow } from './app/entry';
import { fillViews } from './app/views';
import './styles/index.css';

fillViews();
const view = startWindow();
const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Entry view={view} />
    </StrictMode>,
  );
}
